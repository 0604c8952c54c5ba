/*
 * Holds the emulator's command words from the build configuration and derives from them the
 * prefixed argv, a sh-quoted prefix and the slowdown factor. With no words, every function leaves
 * things as they are natively.
 */
#include "emulator.h"

#include "emulator_config.h"

namespace pellucor_test {

const std::vector<std::string>& emulatorPrefix() {
  // Built on first use and then shared by every call.
  static const std::vector<std::string> prefix{PELLUCOR_EMULATOR_WORDS};
  return prefix;
}

bool underEmulation() { return !emulatorPrefix().empty(); }

std::vector<std::string> throughEmulator(std::vector<std::string> argv) {
  argv.insert(argv.begin(), emulatorPrefix().begin(), emulatorPrefix().end());
  return argv;
}

std::string emulatorShellPrefix() {
  std::string line;
  for (const std::string& word : emulatorPrefix()) {
    line += '\'';
    // Inside single quotes, a quote is written as close, escaped quote, reopen.
    for (const char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "' ";
  }
  return line;
}

int emulationSlowdown() { return underEmulation() ? PELLUCOR_EMULATION_SLOWDOWN : 1; }

}  // namespace pellucor_test
