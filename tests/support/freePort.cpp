/*
 * Picks a free port by binding an IPv6 socket to port 0 and reading back the port the kernel
 * chose. The socket is closed before the port is returned, so another process may take it in the
 * meantime. startOnFreePort therefore retries with a new port whenever the server constructor
 * throws a websocketpp exception, giving up after 21 attempts.
 */
#include "freePort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <websocketpp/error.hpp>

unsigned short freePort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Value-initialised, so the port is 0 and bind lets the kernel pick one.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin6_port);
}

std::unique_ptr<TelemetryServer> startOnFreePort(const std::shared_ptr<spdlog::logger>& logger,
                                                 unsigned short& port) {
  for (int attempt = 0;; ++attempt) {
    port = freePort();
    try {
      return std::make_unique<TelemetryServer>(logger, port);
    } catch (const websocketpp::exception&) {
      // Attempts 0 to 20 make 21 tries in all, and the last failure is rethrown.
      if (attempt == 20) throw;
    }
  }
}
