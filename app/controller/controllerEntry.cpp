#include "controllerEntry.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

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
}
