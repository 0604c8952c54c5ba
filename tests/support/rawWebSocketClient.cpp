/*
 * Speaks WebSocket directly over a TCP socket. connect sends a handshake with a fixed key and
 * checks the reply. readFrame decodes one unmasked server frame, and readMessage skips control
 * frames until data or a close arrives. sendFrameOf masks its payload and writes it in 64 KiB
 * pieces. BackgroundFrameSender runs one long send on a thread; its destructor shuts the socket
 * down to unblock that send before joining and closing.
 */
#include "rawWebSocketClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

bool RawWebSocketClient::connect(const std::string& host, unsigned short port, int receiveBuffer) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Only literal addresses are accepted, IPv4 tried first; a host name returns false.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  // If a later step fails, fd stays set and the destructor closes it.
  fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Set before connect, since TCP advertises its receive window while the connection is being set
  // up.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return false;

  const std::string hostLine = "Host: " + host + ":" + std::to_string(port) + "\r\n";
  const std::string request = "GET / HTTP/1.1\r\n" + hostLine +
                              "Upgrade: websocket\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!writeAll(request)) return false;

  // One 5 s deadline covers every byte of the reply headers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string response;
  while (response.find("\r\n\r\n") == std::string::npos) {
    char c;
    // Read one byte at a time, so nothing after the blank line is consumed and the first frame
    // stays in the socket.
    if (!readExactly(&c, 1, deadline)) return false;
    response.push_back(c);
  }
  // The accept value for the fixed key above, from the protocol's own example.
  return response.compare(0, 12, "HTTP/1.1 101") == 0 &&
         response.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos;
}

RawWebSocketClient::~RawWebSocketClient() { closeSocket(); }

bool RawWebSocketClient::readExactly(char* out, std::size_t count,
                                     std::chrono::steady_clock::time_point deadline) {
  while (count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t got = ::recv(fd, out, count, 0);
    // A return of 0 means the peer closed the connection, and that also counts as failure.
    if (got <= 0) return false;
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

bool RawWebSocketClient::readFrame(WebSocketFrame& frame, std::chrono::milliseconds timeout) {
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char head[2];
  if (!readExactly(reinterpret_cast<char*>(head), 2, deadline)) return false;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0f;
  if (head[1] & 0x80) return false;  // a server never masks
  std::uint64_t length = head[1] & 0x7f;
  // Length 126 means a 16-bit big-endian length follows, and 127 means a 64-bit one. For example,
  // extended bytes 0x01 0x2C give 300.
  if (length >= 126) {
    unsigned char extended[8];
    const std::size_t bytes = length == 126 ? 2 : 8;
    if (!readExactly(reinterpret_cast<char*>(extended), bytes, deadline)) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
  }
  frame.payload.assign(length, '\0');
  return length == 0 || readExactly(&frame.payload[0], length, deadline);
}

bool RawWebSocketClient::readMessage(WebSocketFrame& frame, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readFrame(frame, left)) return false;
    // A continuation frame (opcode 0) is returned as it is, so the caller sees each fragment
    // separately. Any other opcode, such as a ping or pong, is skipped.
    if (frame.opcode == kText || frame.opcode == kBinary || frame.opcode == 0) return true;
    if (frame.opcode == kClose) return false;
  }
}

bool RawWebSocketClient::sendFrame(int opcode, const std::string& payload) {
  return sendFrameOf(opcode, payload.size(), [&](std::size_t at) { return payload[at]; });
}

bool RawWebSocketClient::sendFilledFrame(int opcode, std::size_t length, char fill) {
  return sendFrameOf(opcode, length, [fill](std::size_t) { return fill; });
}

bool RawWebSocketClient::sendFrameOf(int opcode, std::size_t length,
                                     const std::function<char(std::size_t)>& byteAt) {
  // Seeded once and shared by every client in the process.
  static std::mt19937 random{std::random_device{}()};
  std::string bytes;
  // FIN is always set, so each payload goes out as a single frame.
  bytes.push_back(static_cast<char>(0x80 | opcode));
  if (length < 126) {
    // The high bit marks the frame as masked, which client frames must be. A length of 300, for
    // example, goes out as 126 followed by 0x01 0x2C.
    bytes.push_back(static_cast<char>(0x80 | length));
  } else if (length < 65536) {
    bytes.push_back(static_cast<char>(0x80 | 126));
    bytes.push_back(static_cast<char>(length >> 8));
    bytes.push_back(static_cast<char>(length & 0xff));
  } else {
    bytes.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  char mask[4];
  for (char& m : mask) m = static_cast<char>(random() & 0xff);
  bytes.append(mask, 4);
  // Sent in pieces, so that a large frame costs the client no more than one piece.
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t i = 0; i < length; ++i) {
    // Byte i is XORed with mask byte i % 4.
    bytes.push_back(static_cast<char>(byteAt(i) ^ mask[i % 4]));
    // The buffer never grows much past one piece. A 1 MiB payload, for example, goes out in about
    // 16 writes.
    if (bytes.size() >= kPiece) {
      if (!writeAll(bytes)) return false;
      bytes.clear();
    }
  }
  // Sends what is left, or the header alone when the length is 0.
  return writeAll(bytes);
}

bool RawWebSocketClient::writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer produce an error return instead of SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

void RawWebSocketClient::dropWithoutClose() {
  if (fd < 0) return;
  // Lingering on with a zero timeout makes close reset the connection instead of ending it in
  // order, and no close frame is sent.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  closeSocket();
}

void RawWebSocketClient::shutDown() {
  // Shuts down without closing, so the fd stays valid while a send blocked on another thread
  // returns with an error.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void RawWebSocketClient::closeSocket() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The thread starts once client_ is bound, and its lambda reaches client_ through this.
BackgroundFrameSender::BackgroundFrameSender(RawWebSocketClient& client, int opcode, std::size_t length,
                                             char fill)
    : client_(client),
      thread_([this, opcode, length, fill] { client_.sendFilledFrame(opcode, length, fill); }) {}

BackgroundFrameSender::~BackgroundFrameSender() {
  // Shutting down first makes a send blocked on a full socket fail, so the join below can return.
  client_.shutDown();
  thread_.join();
  client_.closeSocket();
}
