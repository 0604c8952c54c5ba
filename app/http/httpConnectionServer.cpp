#include "httpConnectionServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// How long a closing connection may still deliver bytes that are thrown away, so that the
// close does not reset a reply the client has not read yet.
constexpr std::chrono::milliseconds kDrainBeforeClose{500};
// The slice in which waiting for a next request looks at whether the server is stopping.
constexpr int kIdleSliceMs = 10;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True once `sock` has something to read (data or the end of the input) within `timeoutMs`.
bool waitReadable(socket_t sock, int timeoutMs) {
  pollfd ready{sock, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, timeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void addressOf(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
    return;
  }
  ip = host;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
}

// One connection's bytes for the library's request reader and reply writer. What is read
// ahead stays here for the next request; the end of the input ends reading, not writing.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, int readTimeoutMs, int writeTimeoutMs)
      : sock(sock), readTimeoutMs(readTimeoutMs), writeTimeoutMs(writeTimeoutMs) {}

  bool is_readable() const override {
    return buffered() > 0 || ended || waitReadable(sock, readTimeoutMs);
  }

  bool is_writable() const override {
    pollfd ready{sock, POLLOUT, 0};
    for (;;) {
      const int n = ::poll(&ready, 1, writeTimeoutMs);
      if (n > 0) return (ready.revents & (POLLERR | POLLNVAL)) == 0;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0) {
      if (ended) return 0;
      if (!waitReadable(sock, readTimeoutMs)) return -1;
      if (!fill()) return ended ? 0 : -1;
    }
    const size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer + start, n);
    start += n;
    consumed += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      // No SIGPIPE for a peer that has gone: the write fails and the connection ends.
      const ssize_t n = ::send(sock, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      addressOf(address, length, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      addressOf(address, length, ip, port);
    }
  }

  socket_t socket() const override { return sock; }

  // Whether a next request has begun (or the input ended) within `timeoutMs`, looking every
  // slice at `keepWaiting`. False once the input has ended with nothing left to read.
  template <typename KeepWaiting>
  bool awaitRequest(int timeoutMs, KeepWaiting keepWaiting) {
    if (buffered() > 0) return true;
    if (ended) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (keepWaiting()) {
      if (waitReadable(sock, std::min(kIdleSliceMs, remainingMs(deadline)))) {
        return fill() && buffered() > 0;
      }
      if (remainingMs(deadline) == 0) return false;
    }
    return false;
  }

  // Bytes the library has taken so far, across every request on the connection.
  unsigned long long taken() const { return consumed; }
  bool inputEnded() const { return ended && buffered() == 0; }

 private:
  size_t buffered() const { return end - start; }

  // Reads what is there into the empty buffer; false on the end of the input or an error.
  bool fill() {
    for (;;) {
      const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      if (n > 0) {
        start = 0;
        end = static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      // An error ends the input as its end does: nothing more will be read.
      ended = true;
      return false;
    }
  }

  const socket_t sock;
  const int readTimeoutMs;
  const int writeTimeoutMs;
  char buffer[4096];
  size_t start = 0;
  size_t end = 0;
  bool ended = false;
  unsigned long long consumed = 0;
};

int toMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The announced body length, or nothing when there is none or it is no plain number (the
// library's own reading then applies).
bool announcedLength(const httplib::Request& request, unsigned long long& length) {
  if (!request.has_header("Content-Length")) return false;
  const std::string text = request.get_header_value("Content-Length");
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  length = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Ends the sending side first and lets what the client still sends arrive, so that closing
// with unread bytes does not reset a reply that is still on its way to the client.
void closeGracefully(socket_t sock, bool inputEnded) {
  ::shutdown(sock, SHUT_WR);
  if (!inputEnded) {
    const Clock::time_point deadline = Clock::now() + kDrainBeforeClose;
    char discard[4096];
    while (waitReadable(sock, remainingMs(deadline))) {
      const ssize_t n = ::recv(sock, discard, sizeof discard, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  ::close(sock);
}

}  // namespace

bool HttpConnectionServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, toMs(read_timeout_sec_, read_timeout_usec_),
                          toMs(write_timeout_sec_, write_timeout_usec_));
  const int keepAliveMs = static_cast<int>(keep_alive_timeout_sec_ * 1000);
  bool served = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (svr_sock_ == INVALID_SOCKET) break;
    if (!stream.awaitRequest(keepAliveMs, [this] { return svr_sock_ != INVALID_SOCKET; })) break;
    // Where the request's body ends in the connection's bytes, known once its head is read.
    // A head the library could not read leaves no way to find where a next request begins.
    bool headRead = false;
    bool bodyOfUnknownEnd = false;
    unsigned long long bodyEnd = 0;
    auto noteBody = [&](httplib::Request& request) {
      headRead = true;
      unsigned long long length = 0;
      if (request.has_header("Transfer-Encoding")) {
        bodyOfUnknownEnd = true;
      } else if (announcedLength(request, length)) {
        bodyEnd = stream.taken() + length;
      }
    };
    bool connectionClosed = false;
    served = process_request(stream, left == 1, connectionClosed, noteBody);
    if (!served || connectionClosed || !headRead || bodyOfUnknownEnd || stream.taken() < bodyEnd) {
      break;
    }
  }
  closeGracefully(sock, stream.inputEnded());
  return served;
}
