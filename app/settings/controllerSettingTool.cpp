// pellucor_store_setting KEY VALUE [KEY VALUE ...]: writes settings into the store before
// the screening program starts (the demo uses it to hand the program free ports). Missing
// settings get their defaults first, as at a start of the program; the program must not be
// running, since the store admits one open handle at a time. Every value is checked as the
// HTTP API checks it before anything is written, so the next start can use what is stored.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "dbManager.h"
#include "settingsTable.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: %s KEY VALUE [KEY VALUE ...]\n", argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (const auto refusal = settingRefusal(argv[i], argv[i + 1])) {
      std::fprintf(stderr, "%s\n", refusal->c_str());
      return 1;
    }
  }
  const std::shared_ptr<spdlog::logger> logger = spdlog::stderr_color_mt("pellucor_store_setting");
  try {
    DbManager store(logger);
    store.initializeDefaults();
    for (int i = 1; i + 1 < argc; i += 2) {
      // Every known setting has a record once the defaults are in, so a key without one is
      // a typing error that would otherwise leave a record nothing reads.
      std::string current;
      if (!store.getValue(argv[i], current)) {
        std::fprintf(stderr, "unknown setting %s\n", argv[i]);
        return 1;
      }
      if (!store.updateValue(argv[i], argv[i + 1])) return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
