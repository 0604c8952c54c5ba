// The configuration API's HTTP server: the library's server, its parsing, routing and replies,
// behind a connection layer of its own that alone decides where each request ends.
//
// The library as packaged here frames requests by a reading of its own that is neither strict
// nor bounded (a request line or a head of any size is buffered whole; differing or malformed
// Content-Length fields are guessed at), it gives a whole worker thread to each connection for
// as long as the client likes to take, and it neither writes to a half-closed connection nor
// keeps the bytes of pipelined requests. None of this can be configured. So here one thread
// reads every connection's request head and body without blocking, within fixed bounds and a
// deadline, through the strict reading of requestHead.h; only a request that has arrived whole
// is handed to a worker, which lets the library parse and route it from memory and write the
// reply. Clients that are silent, slow or malformed therefore never hold a worker.
#ifndef PELLUCOR_APP_HTTP_CONNECTION_SERVER_H_
#define PELLUCOR_APP_HTTP_CONNECTION_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpConnectionServer : public httplib::Server {
 public:
  // Time a connection has to deliver a complete request head: from its opening, or from the
  // reply before; and again as much for the body after the head. A silent connection is then
  // closed, one that sent part of a request is answered 408.
  static constexpr std::chrono::seconds kRequestDeadline{5};

  // At most `connectionCap` connections are open at once; one more is answered 503 and closed
  // as soon as it is accepted.
  explicit HttpConnectionServer(std::size_t connectionCap);
  ~HttpConnectionServer() override;

 private:
  struct Connection;
  using ConnectionPtr = std::unique_ptr<Connection>;
  class Queue;

  // Called by the library's accept loop, on its thread, for each accepted socket: hands it to
  // the reading thread, or refuses it when the cap is reached. Never blocks.
  bool process_and_close_socket(socket_t sock) override;

  void startServing();
  // Ends the reading thread and the workers once the accept loop has ended; returns when no
  // request is being served any more.
  void stopServing();

  void readerLoop();
  void workerLoop();
  // Reads what `connection` has sent and takes it on as far as it goes: refused, handed to a
  // worker or left waiting for more. Reader thread only; empties `connection` when it leaves.
  void onReadable(ConnectionPtr& connection);
  void advance(ConnectionPtr& connection);
  void onDeadline(ConnectionPtr& connection);
  void refuse(ConnectionPtr& connection, int status, const std::string& text);
  void serve(Connection& connection);
  // The worker's way back: the connection waits for its next request (or drains) on the
  // reading thread again.
  void handBack(ConnectionPtr connection);
  void close(ConnectionPtr& connection);
  void wakeReader();
  std::size_t bodyLimit(const std::string& contentType) const;

  const std::size_t cap;
  std::atomic<std::size_t> openConnections{0};
  int wakePipe[2] = {-1, -1};

  std::mutex mutex;
  std::condition_variable workAvailable;
  bool stopping = false;
  std::vector<ConnectionPtr> returned;  // from the workers, for the reading thread
  std::deque<ConnectionPtr> ready;      // complete requests, for the workers

  std::thread reader;
  std::vector<std::thread> workers;
};

#endif  // PELLUCOR_APP_HTTP_CONNECTION_SERVER_H_
