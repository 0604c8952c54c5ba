// A tree cross-built for another processor runs its tests under an emulator (qemu-user):
// CTest starts each test program through it, and every program of the tree that a test
// starts in turn must go through the same emulator, with the same loader prefix. Natively
// the prefix is empty and the slowdown 1, so native checks stay exactly as they are.
#ifndef PELLUCOR_TESTS_SUPPORT_EMULATOR_H_
#define PELLUCOR_TESTS_SUPPORT_EMULATOR_H_

#include <chrono>
#include <string>
#include <vector>

namespace pellucor_test {

// The emulator's command words (program and options), empty natively.
const std::vector<std::string>& emulatorPrefix();
bool underEmulation();

// `argv` with the emulator's words before it; `argv` itself natively.
std::vector<std::string> throughEmulator(std::vector<std::string> argv);

// The emulator's words quoted for sh and followed by a blank; empty natively. Goes before a
// program of the tree in a command line given to popen or system.
std::string emulatorShellPrefix();

// How many times longer than native a program of the tree takes under the emulator: waits
// that assume native speed (settle times, client time limits, frame rates) scale with it.
int emulationSlowdown();

template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaledForEmulation(std::chrono::duration<Rep, Period> wait) {
  return wait * emulationSlowdown();
}

}  // namespace pellucor_test

#endif  // PELLUCOR_TESTS_SUPPORT_EMULATOR_H_
