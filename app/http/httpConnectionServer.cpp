#include "httpConnectionServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "requestHead.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a closing connection may still deliver bytes that are thrown away, so that the
// close does not reset a reply the client has not read yet.
constexpr std::chrono::milliseconds kDrainBeforeClose{500};
constexpr std::size_t kReadChunk = 4096;
constexpr int kListenBacklog = 128;

const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

std::string plainReply(int status, const std::string& text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

// A short reply on a socket that has just been read from: it fits the empty send buffer, so
// it is written without waiting; what does not fit is dropped with the connection.
void sendWithoutWaiting(int sock, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void addressOf(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return;
  }
  ip = host;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
}

// One complete request for the library: its bytes from memory, and nothing after them, so the
// library cannot read into a next request whatever it makes of this one; its reply to the
// socket. The interim "100 Continue" is the reading thread's to send, so the library's own is
// dropped.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(socket_t sock, const char* bytes, std::size_t size, int writeTimeoutMs)
      : sock(sock), bytes(bytes), size(size), writeTimeoutMs(writeTimeoutMs) {}

  bool is_readable() const override { return true; }

  bool is_writable() const override {
    pollfd ready{sock, POLLOUT, 0};
    for (;;) {
      const int n = ::poll(&ready, 1, writeTimeoutMs);
      if (n > 0) return (ready.revents & (POLLERR | POLLNVAL)) == 0;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  ssize_t read(char* ptr, std::size_t wanted) override {
    const std::size_t n = std::min(wanted, size - taken);
    std::memcpy(ptr, bytes + taken, n);
    taken += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t length) override {
    if (length >= 10 && std::memcmp(ptr, "HTTP/1.1 1", 10) == 0) return static_cast<ssize_t>(length);
    std::size_t sent = 0;
    while (sent < length) {
      if (!is_writable()) break;
      // No SIGPIPE for a peer that has gone: the write fails and the connection ends.
      const ssize_t n = ::send(sock, ptr + sent, length - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        break;
      }
    }
    if (sent < length) failed = true;
    return sent > 0 ? static_cast<ssize_t>(sent) : -1;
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

  bool writeFailed() const { return failed; }

 private:
  const socket_t sock;
  const char* const bytes;
  const std::size_t size;
  const int writeTimeoutMs;
  std::size_t taken = 0;
  bool failed = false;
};

}  // namespace

// Owned by the reading thread while it waits for (the rest of) a request or drains, by one
// worker while its request is served. Invariant: `bytes` never holds more than one head's
// bound plus one body's bound.
struct HttpConnectionServer::Connection {
  explicit Connection(socket_t sock) : sock(sock) {}
  socket_t sock;
  std::string bytes;  // read and not yet served
  Clock::time_point deadline = Clock::now() + kRequestDeadline;
  requesthead::Head head;
  bool headRead = false;
  bool draining = false;  // replied for the last time; the input is read and dropped
  std::size_t served = 0;
};

// The library's accept loop hands each connection to its task queue; this one takes it in at
// once, so that the loop never waits, and its shutdown is the end of serving.
class HttpConnectionServer::Queue : public httplib::TaskQueue {
 public:
  explicit Queue(HttpConnectionServer& server) : server(server) { server.startServing(); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { server.stopServing(); }

 private:
  HttpConnectionServer& server;
};

HttpConnectionServer::HttpConnectionServer(std::size_t connectionCap)
    : cap(std::max<std::size_t>(connectionCap, 1)) {
  new_task_queue = [this] { return new Queue(*this); };
}

HttpConnectionServer::~HttpConnectionServer() {
  stopServing();
  for (int& fd : wakePipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool HttpConnectionServer::process_and_close_socket(socket_t sock) {
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  if (openConnections.load() >= cap) {
    sendWithoutWaiting(sock, plainReply(503, "Error: Too many connections"));
    ::shutdown(sock, SHUT_WR);
    ::close(sock);
    return false;
  }
  ++openConnections;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopping) {
      returned.push_back(std::make_unique<Connection>(sock));
      sock = INVALID_SOCKET;
    }
  }
  if (sock != INVALID_SOCKET) {
    ::close(sock);
    --openConnections;
    return false;
  }
  wakeReader();
  return true;
}

void HttpConnectionServer::startServing() {
  std::lock_guard<std::mutex> lock(mutex);
  if (reader.joinable()) return;
  stopping = false;
  if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wakePipe[0] = wakePipe[1] = -1;
  }
  // The library listens with a backlog of 5, so that a burst of connections overflows the
  // kernel's queue and the clients past it wait for retransmissions, seconds apiece; served
  // or refused, they are better taken in at once.
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, kListenBacklog);
  reader = std::thread(&HttpConnectionServer::readerLoop, this);
  const std::size_t count = CPPHTTPLIB_THREAD_POOL_COUNT;
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(&HttpConnectionServer::workerLoop, this);
}

void HttpConnectionServer::stopServing() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wakeReader();
  workAvailable.notify_all();
  if (reader.joinable()) reader.join();
  for (std::thread& worker : workers) worker.join();
  workers.clear();
  std::vector<ConnectionPtr> left;
  {
    std::lock_guard<std::mutex> lock(mutex);
    left.swap(returned);
    for (auto& connection : ready) left.push_back(std::move(connection));
    ready.clear();
  }
  for (auto& connection : left) close(connection);
}

void HttpConnectionServer::wakeReader() {
  if (wakePipe[1] < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up.
  if (::write(wakePipe[1], &byte, 1) < 0) {
  }
}

void HttpConnectionServer::close(ConnectionPtr& connection) {
  if (!connection) return;
  ::close(connection->sock);
  connection.reset();
  --openConnections;
}

std::size_t HttpConnectionServer::bodyLimit(const std::string& contentType) const {
  // The library refuses a form body beyond a bound of its own, but only once it has read it.
  const bool form = contentType.rfind("application/x-www-form-urlencoded", 0) == 0;
  return form ? std::min<std::size_t>(payload_max_length_, CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH)
              : payload_max_length_;
}

void HttpConnectionServer::readerLoop() {
  std::vector<ConnectionPtr> waiting;
  std::vector<pollfd> polled;
  for (;;) {
    std::vector<ConnectionPtr> arrived;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) break;
      arrived.swap(returned);
    }
    // A connection back from a worker may hold the next request already.
    for (auto& connection : arrived) {
      if (!connection->draining) advance(connection);
      if (connection) waiting.push_back(std::move(connection));
    }

    polled.clear();
    polled.push_back({wakePipe[0], POLLIN, 0});
    Clock::time_point soonest = Clock::now() + std::chrono::seconds(1);
    for (const auto& connection : waiting) {
      polled.push_back({connection->sock, POLLIN, 0});
      soonest = std::min(soonest, connection->deadline);
    }
    const int events = ::poll(polled.data(), polled.size(), remainingMs(soonest) + 1);
    if (events < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (polled[0].revents != 0) {
      char drained[64];
      while (::read(wakePipe[0], drained, sizeof drained) > 0) {
      }
    }
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (polled[i + 1].revents != 0) {
        onReadable(waiting[i]);
      } else if (now >= waiting[i]->deadline) {
        onDeadline(waiting[i]);
      }
    }
    waiting.erase(std::remove(waiting.begin(), waiting.end(), nullptr), waiting.end());
  }
  for (auto& connection : waiting) close(connection);
}

void HttpConnectionServer::onReadable(ConnectionPtr& connection) {
  char chunk[kReadChunk];
  if (connection->draining) {
    for (;;) {
      const ssize_t n = ::recv(connection->sock, chunk, sizeof chunk, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close(connection);
      return;
    }
  }
  // Read no further than the bound of what is awaited: the head's, or the announced body's.
  const std::size_t bound =
      connection->headRead ? connection->head.size + connection->head.length : requesthead::kLargestHead + 1;
  const std::size_t room = bound > connection->bytes.size() ? bound - connection->bytes.size() : 0;
  if (room == 0) {
    // Unreachable while the head's reading refuses every head past its bound; kept so that
    // a full buffer can never turn into a spin.
    return refuse(connection, 431, "Error: Request head too large");
  }
  const ssize_t n = ::recv(connection->sock, chunk, std::min(room, sizeof chunk), 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // The end of the client's input before a whole request: nothing can be served.
    close(connection);
    return;
  }
  connection->bytes.append(chunk, static_cast<std::size_t>(n));
  advance(connection);
}

void HttpConnectionServer::advance(ConnectionPtr& connection) {
  Connection& c = *connection;
  if (!c.headRead) {
    // RFC 9112 lets a server skip empty lines before a request line; some clients send one
    // after a body.
    std::size_t blank = 0;
    while (c.bytes.compare(blank, 2, "\r\n") == 0) blank += 2;
    c.bytes.erase(0, blank);
    if (c.bytes.empty()) return;
    c.head = requesthead::read(c.bytes);
    switch (c.head.outcome) {
      case requesthead::Outcome::kIncomplete:
        return;
      case requesthead::Outcome::kMalformed:
        return refuse(connection, 400, "Error: Malformed request head");
      case requesthead::Outcome::kLineTooLong:
        return refuse(
            connection, 414,
            "Error: Request line longer than " + std::to_string(requesthead::kLargestRequestLine) + " bytes");
      case requesthead::Outcome::kHeadTooLarge:
        return refuse(connection, 431,
                      "Error: Request head larger than " + std::to_string(requesthead::kLargestHead) +
                          " bytes or with more than " + std::to_string(requesthead::kMostFields) + " fields");
      case requesthead::Outcome::kVersionUnknown:
        return refuse(connection, 505, "Error: HTTP version not supported");
      case requesthead::Outcome::kComplete:
        break;
    }
    if (c.head.transferEncoding) {
      // A body of a length not known beforehand cannot be bounded before it is read.
      return refuse(connection, 411, "Error: Request body must have a Content-Length");
    }
    const std::size_t limit = bodyLimit(c.head.contentType);
    if (c.head.lengthTooLarge || c.head.length > limit) {
      return refuse(connection, 413, "Error: Request body larger than " + std::to_string(limit) + " bytes");
    }
    c.headRead = true;
    c.deadline = Clock::now() + kRequestDeadline;
    if (c.head.expectContinue && c.head.http11 && c.bytes.size() < c.head.size + c.head.length) {
      sendWithoutWaiting(c.sock, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  if (c.bytes.size() < c.head.size + c.head.length) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ready.push_back(std::move(connection));
  }
  workAvailable.notify_one();
}

void HttpConnectionServer::onDeadline(ConnectionPtr& connection) {
  if (connection->draining || (!connection->headRead && connection->bytes.empty())) {
    close(connection);
    return;
  }
  refuse(connection, 408,
         "Error: Request not received within " + std::to_string(kRequestDeadline.count()) + " s");
}

void HttpConnectionServer::refuse(ConnectionPtr& connection, int status, const std::string& text) {
  sendWithoutWaiting(connection->sock, plainReply(status, text));
  ::shutdown(connection->sock, SHUT_WR);
  connection->draining = true;
  connection->bytes.clear();
  connection->bytes.shrink_to_fit();
  connection->deadline = Clock::now() + kDrainBeforeClose;
}

void HttpConnectionServer::workerLoop() {
  for (;;) {
    ConnectionPtr connection;
    {
      std::unique_lock<std::mutex> lock(mutex);
      workAvailable.wait(lock, [this] { return stopping || !ready.empty(); });
      if (ready.empty()) return;
      connection = std::move(ready.front());
      ready.pop_front();
    }
    serve(*connection);
    handBack(std::move(connection));
  }
}

void HttpConnectionServer::serve(Connection& c) {
  bool stopRequested = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = stopping;
  }
  // Whether the connection ends after this reply is known before the reply is written, so
  // the reply says so ("Connection: close").
  const bool last = !c.head.keepAlive || ++c.served >= keep_alive_max_count_ || stopRequested ||
                    svr_sock_ == INVALID_SOCKET;
  const std::size_t end = c.head.size + c.head.length;
  RequestStream stream(c.sock, c.bytes.data(), end,
                       static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
  // The library's own idea of whether the client asked to close is not used: this layer's
  // reading of Connection is the one the reply announced.
  bool libraryWouldClose = false;
  const bool answered = process_request(stream, last, libraryWouldClose, nullptr);
  // The request ends where this layer's reading says, whatever of it the library read.
  c.bytes.erase(0, end);
  c.headRead = false;
  c.deadline = Clock::now() + kRequestDeadline;
  if (!answered || last || stream.writeFailed()) {
    ::shutdown(c.sock, SHUT_WR);
    c.draining = true;
    c.bytes.clear();
    c.deadline = Clock::now() + kDrainBeforeClose;
  }
}

void HttpConnectionServer::handBack(ConnectionPtr connection) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!stopping) {
      returned.push_back(std::move(connection));
    }
  }
  if (connection) {
    close(connection);
    return;
  }
  wakeReader();
}
