// A deliberately small HTTP/1.1 client over plain sockets, independent of the server's own
// library: it sends exactly the bytes it is given, so malformed requests reach the server
// unchanged, and reads one reply by its Content-Length.
#ifndef PELLUCOR_TESTS_APP_HTTP_RAW_HTTP_H_
#define PELLUCOR_TESTS_APP_HTTP_RAW_HTTP_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace rawhttp {

// A port nobody listens on right now. Another process may take it before the caller does, so
// callers retry when a listener does not come up.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// -1 when nothing accepts on the port.
inline int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool sendAll(int fd, const char* bytes, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool sendAll(int fd, const std::string& bytes) { return sendAll(fd, bytes.data(), bytes.size()); }

struct Reply {
  int status = 0;         // 0: no status line came back
  bool timedOut = false;  // the peer neither answered nor closed in time
  std::string head;
  std::string body;
};

// Reads one reply: the head, then Content-Length bytes of body (or until the peer closes).
// Gives up after `timeoutMs` without data.
inline Reply readReply(int fd, int timeoutMs = 10000) {
  Reply reply;
  std::string data;
  std::size_t headEnd = std::string::npos;
  std::size_t wanted = std::string::npos;
  char buffer[8192];
  for (;;) {
    if (headEnd != std::string::npos && wanted != std::string::npos && data.size() >= headEnd + 4 + wanted) {
      break;
    }
    pollfd waitFor{fd, POLLIN, 0};
    if (::poll(&waitFor, 1, timeoutMs) <= 0) {
      reply.timedOut = true;
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        reply.head = data.substr(0, headEnd);
        const auto at = reply.head.find("Content-Length: ");
        wanted = at == std::string::npos ? 0 : std::strtoul(reply.head.c_str() + at + 16, nullptr, 10);
      }
    }
  }
  if (reply.head.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(reply.head.c_str() + 9);
  if (headEnd != std::string::npos) reply.body = data.substr(headEnd + 4);
  return reply;
}

// One request on a fresh connection. With `endInput` the sending side is closed after the
// request, so a server waiting for more of an incomplete request sees the end at once.
inline Reply exchange(int port, const std::string& request, int timeoutMs = 10000, bool endInput = false) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  Reply reply;
  if (sendAll(fd, request)) {
    if (endInput) ::shutdown(fd, SHUT_WR);
    reply = readReply(fd, timeoutMs);
  }
  ::close(fd);
  return reply;
}

}  // namespace rawhttp

#endif  // PELLUCOR_TESTS_APP_HTTP_RAW_HTTP_H_
