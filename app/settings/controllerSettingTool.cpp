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
#include "device_paths.h"
#include "settingsTable.h"

namespace {

std::string knownKeys() {
  std::string keys;
  for (const Setting& setting : settings()) keys += std::string(keys.empty() ? "" : ", ") + setting.key;
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: %s KEY VALUE [KEY VALUE ...]\nkeys: %s\n", argv[0], knownKeys().c_str());
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    // A key that is not a setting would leave a record that nothing reads.
    if (findSetting(argv[i]) == nullptr) {
      std::fprintf(stderr, "unknown setting %s; the settings are: %s\n", argv[i], knownKeys().c_str());
      return 1;
    }
    if (const auto refusal = settingRefusal(argv[i], argv[i + 1])) {
      std::fprintf(stderr, "%s\n", refusal->c_str());
      return 1;
    }
  }
  const std::shared_ptr<spdlog::logger> logger = spdlog::stderr_color_mt("pellucor_store_setting");
  const std::string path = platform::configDir();
  std::unique_ptr<DbManager> store;
  try {
    store = std::make_unique<DbManager>(logger);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "%s: the settings store %s (PELLUCOR_CONFIG_DIR) cannot be opened or created; "
                 "a running screening program holds it until it stops\n",
                 e.what(), path.c_str());
    return 1;
  }
  try {
    store->initializeDefaults();
    for (int i = 1; i + 1 < argc; i += 2) {
      if (!store->updateValue(argv[i], argv[i + 1])) {
        std::fprintf(stderr, "cannot write %s into the settings store %s\n", argv[i], path.c_str());
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (settings store %s)\n", e.what(), path.c_str());
    return 1;
  }
  return 0;
}
