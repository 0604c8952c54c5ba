#include "controllerEntry.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

#include "open_files.h"

std::atomic<bool> Run(true);

void sigstop(int) { Run.store(false); }

bool announceSleepBypass(int argc, char** argv, std::ostream& out) {
  bool bypassed = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "no_sleep") == 0) {
      out << "Bypassing sleep command" << std::endl;
      bypassed = true;
    }
  }
  return bypassed;
}

void prepareProcess(int argc, char** argv) {
  // The camera's other services need time to come up after boot. The handler comes only
  // after the delay, so a stop signal during it ends the process by the default action.
  if (!announceSleepBypass(argc, argv, std::cout)) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  std::signal(SIGINT, sigstop);
  std::signal(SIGQUIT, sigstop);
  std::signal(SIGTERM, sigstop);
  // The network services' caps are shares of this limit beside a reserve for the program's
  // own files (platform/open_files.h), so the higher it is, the more clients are served.
  platform::raiseOpenFilesLimit();
}
