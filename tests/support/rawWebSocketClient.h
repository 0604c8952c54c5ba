// A deliberately small WebSocket client over a plain TCP socket, written apart from the
// server's library so that the tests see the wire as any client would, and can misbehave on
// purpose: stop reading, never answer a close, drop the connection without one.
#ifndef PELLUCOR_TESTS_SUPPORT_RAW_WEBSOCKET_CLIENT_H_
#define PELLUCOR_TESTS_SUPPORT_RAW_WEBSOCKET_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct WebSocketFrame {
  bool fin = false;
  int opcode = 0;
  std::string payload;
};

class RawWebSocketClient {
 public:
  enum Opcode { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

  RawWebSocketClient() = default;
  ~RawWebSocketClient();
  RawWebSocketClient(const RawWebSocketClient&) = delete;
  RawWebSocketClient& operator=(const RawWebSocketClient&) = delete;

  // Connects to `host` (an IPv4 or IPv6 literal) and completes the opening handshake. A
  // positive `receiveBuffer` shrinks the socket's receive buffer first. False on any failure.
  bool connect(const std::string& host, unsigned short port, int receiveBuffer = 0);

  // Reads the next frame; false on a timeout, a closed connection or a malformed frame.
  bool readFrame(WebSocketFrame& frame, std::chrono::milliseconds timeout);
  // Reads frames up to the next data frame, answering nothing.
  bool readMessage(WebSocketFrame& frame, std::chrono::milliseconds timeout);

  // Sends one masked frame, as a client must.
  bool sendFrame(int opcode, const std::string& payload);
  // Sends one masked frame of `length` copies of `fill`, a piece at a time.
  bool sendFilledFrame(int opcode, std::size_t length, char fill);

  // Resets the connection (RST): the server sees the peer vanish without a close.
  void dropWithoutClose();
  // Ends both directions but keeps the descriptor: a thread still sending or reading on it
  // returns with an error, and the number cannot go to another socket until closeSocket.
  void shutDown();
  // Call only once no other thread uses the client.
  void closeSocket();

 private:
  bool readExactly(char* out, std::size_t count, std::chrono::steady_clock::time_point deadline);
  bool writeAll(const std::string& bytes);
  bool sendFrameOf(int opcode, std::size_t length, const std::function<char(std::size_t)>& byteAt);

  int fd = -1;
};

// Sends one frame of `length` copies of `fill` from a thread of its own, for a server that
// may stop reading once it has refused the frame. Destruction shuts the connection down,
// waits for the thread, and only then releases the descriptor: a send still under way could
// otherwise land on a number that already belongs to another socket.
class BackgroundFrameSender {
 public:
  BackgroundFrameSender(RawWebSocketClient& client, int opcode, std::size_t length, char fill);
  ~BackgroundFrameSender();
  BackgroundFrameSender(const BackgroundFrameSender&) = delete;
  BackgroundFrameSender& operator=(const BackgroundFrameSender&) = delete;

 private:
  RawWebSocketClient& client_;
  std::thread thread_;
};

#endif  // PELLUCOR_TESTS_SUPPORT_RAW_WEBSOCKET_CLIENT_H_
