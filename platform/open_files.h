// The process's budget of open files: the network services take at most a fixed share, so
// that what the screening needs (the thermal pipe, the log files, the settings store, the
// video driver, the camera scripts' pipes) can always still be opened, whatever clients do.
#ifndef PELLUCOR_PLATFORM_OPEN_FILES_H_
#define PELLUCOR_PLATFORM_OPEN_FILES_H_

#include <cstddef>

namespace platform {

// Descriptors that no network connection may take.
constexpr std::size_t kReservedDescriptors = 256;
// The caps when the limit on open files leaves room for them beside the reserve.
constexpr std::size_t kMostHttpConnections = 128;
constexpr std::size_t kMostWebSocketClients = 128;

// Raises the soft limit on open files to the hard limit; returns the soft limit in force.
std::size_t raiseOpenFilesLimit();

struct ConnectionCaps {
  std::size_t http;
  std::size_t webSocket;
};

// The caps under the limit in force: the fixed ones, or, when the limit leaves less than they
// need beside the reserve, equal shares of what is left (at least one connection each).
ConnectionCaps connectionCaps();

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_OPEN_FILES_H_
