/*
 * Raises the soft limit on open files to the hard one and splits what lies beyond a fixed reserve
 * between HTTP and WebSocket connections.
 */
#include "open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace platform {
namespace {

std::size_t softLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    // An unreadable or unlimited limit counts as exactly enough for both fixed caps.
    return kReservedDescriptors + kMostHttpConnections + kMostWebSocketClients;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

std::size_t raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    // Refused only where the hard limit is beyond what the kernel allows; the old one stays.
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return softLimit();
}

ConnectionCaps connectionCaps() {
  const std::size_t limit = softLimit();
  const std::size_t free = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
  if (free >= kMostHttpConnections + kMostWebSocketClients) {
    return {kMostHttpConnections, kMostWebSocketClients};
  }
  // A limit of 300 leaves 44, so 22 each; a limit at or below the reserve still gives one each.
  const std::size_t share = std::max<std::size_t>(free / 2, 1);
  return {std::min(share, kMostHttpConnections), std::min(share, kMostWebSocketClients)};
}

}  // namespace platform
