#include "telemetryServer.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "open_files.h"

TelemetryServer::TelemetryServer(const std::shared_ptr<spdlog::logger>& logger, unsigned short port)
    : TelemetryServer(logger, port, platform::connectionCaps().webSocket) {}

TelemetryServer::TelemetryServer(const std::shared_ptr<spdlog::logger>& logger, unsigned short port,
                                 std::size_t clientCap)
    : clientCap(std::max<std::size_t>(clientCap, 1)),
      framer(false, true, frameBuffers, noRandom),
      logger(logger) {
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.set_access_channels(websocketpp::log::alevel::access_core);
  server.set_access_channels(websocketpp::log::alevel::app);
  server.init_asio();
  server.set_max_message_size(kLargestClientMessage);
  server.set_max_http_body_size(kLargestClientMessage);
  server.set_open_handler(std::bind(&TelemetryServer::onOpen, this, std::placeholders::_1));
  server.set_close_handler(std::bind(&TelemetryServer::onClose, this, std::placeholders::_1));
  server.set_tcp_pre_init_handler(std::bind(&TelemetryServer::onAccepted, this, std::placeholders::_1));
  server.set_reuse_addr(true);
  startServer(port);
}

TelemetryServer::~TelemetryServer() {
  // Listening state and closing handshakes are the I/O thread's: the library guards neither
  // against a second thread, so the shutdown runs there as one task.
  asio::post(server.get_io_service(), [this] {
    websocketpp::lib::error_code ignored;
    server.get_elog().expectAbortedAccept();
    server.stop_listening(ignored);
    {
      std::unique_lock<std::shared_timed_mutex> lock(connectionsMutex);
      stopping = true;
    }
    std::shared_lock<std::shared_timed_mutex> lock(connectionsMutex);
    for (const auto& entry : connections) closeConnection(entry.first);
  });
  // The I/O service is not stopped: the loop runs out of work once every close handshake has
  // ended, one way or the other, and only then does the thread return.
  if (serverThread) {
    serverThread->join();
    serverThread.reset();
  }
}

void TelemetryServer::sendData(const std::string& json) {
  // The frame is built here, once for every connection, but queued on the I/O thread: the
  // library changes a connection's count of queued bytes under a lock of its own and reads
  // it without one, so the back-pressure check is race-free only while every queueing and
  // every write of frames runs on the one thread. The caller still never waits.
  PendingPacket packet{frameBuffers->get_message(websocketpp::frame::opcode::text, json.size()), nullptr};
  packet.text->set_payload(json);
  auto frame = frameBuffers->get_message();
  // A text the framing refuses (not UTF-8) is left to each connection's send, which reports it.
  if (!framer.prepare_data_frame(packet.text, frame)) packet.frame = frame;

  bool postDrain = false;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingPackets.push_back(std::move(packet));
    postDrain = !drainPosted;
    drainPosted = true;
  }
  // One drain posted at a time, so the I/O thread's own work never waits behind a backlog.
  if (postDrain) asio::post(server.get_io_service(), [this] { sendPending(); });
}

namespace {

std::string nameOf(const std::string& peer) { return peer.empty() ? "unknown peer" : peer; }

}  // namespace

void TelemetryServer::sendPending() {
  std::vector<PendingPacket> packets;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    packets.swap(pendingPackets);
    drainPosted = false;
  }
  // Handles to forget: each is logged once here and never sent to again, so a connection
  // that cannot take frames costs one line, not one per packet.
  std::vector<websocketpp::connection_hdl> forgotten;
  {
    std::shared_lock<std::shared_timed_mutex> lock(connectionsMutex);
    // Only this thread changes a client's entry, so the shared lock suffices for it.
    for (auto& [connection, client] : connections) {
      if (!sendTo(connection, client, packets)) forgotten.push_back(connection);
    }
  }
  if (forgotten.empty()) return;
  // Nothing can join or leave in between: the open and close handlers run on this thread.
  std::unique_lock<std::shared_timed_mutex> lock(connectionsMutex);
  for (const auto& connection : forgotten) connections.erase(connection);
}

bool TelemetryServer::sendTo(websocketpp::connection_hdl connection, Client& client,
                             const std::vector<PendingPacket>& packets) {
  const std::string& peer = client.peer;
  websocketpp::lib::error_code ec;
  const auto live = server.get_con_from_hdl(connection, ec);
  if (ec) {
    // The connection ended without its close handler, so nothing else would remove it.
    logger->warn("Forgetting websocket connection that has gone: " + nameOf(peer));
    return false;
  }
  // A close under way (the client's, a timeout's or ours) ends in the close handler, which
  // removes the handle; until then there is nothing to send and nothing to report.
  if (live->get_state() != websocketpp::session::state::open) return true;
  // Judged once per drain, before its packets are queued: a burst that piled up while this
  // thread was busy is no sign that the client stopped reading.
  if (closeIfBehind(live, client)) return true;
  // The shared frame suits every protocol version but the oldest draft (which sends no
  // version header); that one frames the text itself.
  const bool sharedFrame = !live->get_request_header("Sec-WebSocket-Version").empty();
  // The largest header of a server's frame.
  constexpr std::size_t kFrameHeader = 10;
  client.lastQueued = 0;
  for (const auto& packet : packets) {
    client.lastQueued += packet.text->get_payload().size() + kFrameHeader;
    const websocketpp::lib::error_code refused =
        live->send(sharedFrame && packet.frame ? packet.frame : packet.text);
    if (refused) {
      // The rest of the drain, and every later one, would fail the same way.
      logger->error("Websocket connection refused a packet (" + refused.message() +
                    "), closing it: " + nameOf(peer));
      websocketpp::lib::error_code ignored;
      live->close(websocketpp::close::status::going_away, "", ignored);
      return false;
    }
  }
  return true;
}

void TelemetryServer::startServer(unsigned short port) {
  const std::string startLine = "Starting websocket server on port " + std::to_string(port);
  server.get_alog().write(websocketpp::log::alevel::app, startLine);
  logger->info(startLine);

  server.listen(asio::ip::tcp::v6(), port);
  server.start_accept();
  serverThread = std::make_unique<std::thread>(&TelemetryServer::run, this);
}

void TelemetryServer::run() {
  for (;;) {
    try {
      server.run();
      return;
    } catch (const std::exception& e) {
      logger->error(e.what());
      logger->error("Exception thrown from m_io_service->run(). Restarting m_io_service->run()");
    } catch (...) {
      // "critial" is misspelt on purpose: the logged text stays as it is.
      logger->critical("Hit critial error. Restarting m_io_service->run()");
    }
  }
}

void TelemetryServer::onOpen(websocketpp::connection_hdl connection) {
  // Read before the handle joins the set: once the open handler has returned, only the close
  // handler removes it, and an exception from here would keep that handler from ever running.
  const std::string peer = peerAddress(connection);
  std::unique_lock<std::shared_timed_mutex> lock(connectionsMutex);
  try {
    connections.emplace(connection, Client{peer});
    if (stopping) {
      // Its handshake ended after the shutdown's closing walk; left open, it would keep the
      // I/O thread, and with it the destructor, waiting for as long as the client stays.
      closeConnection(connection);
    }
    // A peer that has already gone is named once, by the close that follows.
    if (!peer.empty()) logger->info("New websocket connection: " + peer);
  } catch (...) {
    // Whatever failed, the connection must not stay in the set without a close to remove it.
    connections.erase(connection);
    websocketpp::lib::error_code ignored;
    server.close(connection, websocketpp::close::status::internal_endpoint_error, "", ignored);
  }
}

void TelemetryServer::onClose(websocketpp::connection_hdl connection) {
  std::unique_lock<std::shared_timed_mutex> lock(connectionsMutex);
  const auto entry = connections.find(connection);
  // A handle that a failed send made the set forget still has its peer's address in the
  // socket, or none; the close gets its line either way.
  const std::string peer = entry != connections.end() ? entry->second.peer : peerAddress(connection);
  if (entry != connections.end()) connections.erase(entry);
  logger->info("Websocket connection closed: " + nameOf(peer));
}

void TelemetryServer::closeConnection(websocketpp::connection_hdl connection) {
  try {
    server.close(connection, websocketpp::close::status::going_away, "");
  } catch (const std::exception& e) {
    logger->error(e.what());
  }
}

bool TelemetryServer::closeIfBehind(const Connection& live, Client& client) {
  const auto now = std::chrono::steady_clock::now();
  const std::size_t queued = live->get_buffered_amount();
  if (queued <= client.lastQueued) {
    client.caughtUp = now;
    return false;
  }
  if (queued <= kMaxQueuedBytes && now - client.caughtUp <= kLongestBehind) return false;
  logger->warn("Closing websocket connection that stopped reading: " + nameOf(client.peer));
  // A close frame would wait behind the packets it does not read: the connection is reset
  // instead, which also frees what the kernel still holds for it.
  // A close frame would wait behind the packets it does not read: the socket is closed with
  // a reset instead, which at once frees what the kernel holds for it and fails the write in
  // flight, and the connection ends through its close handler. Posted: ending it runs that
  // handler, which must not wait for the lock this drain holds.
  asio::post(server.get_io_service(), [live] {
    asio::error_code ignored;
    live->get_raw_socket().set_option(asio::socket_base::linger(true, 0), ignored);
    live->get_raw_socket().close(ignored);
    live->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
  });
  return true;
}

void TelemetryServer::onAccepted(websocketpp::connection_hdl connection) {
  websocketpp::lib::error_code gone;
  const auto live = server.get_con_from_hdl(connection, gone);
  if (gone) return;
  asio::ip::tcp::socket& socket = live->get_raw_socket();
  accepted.erase(std::remove_if(accepted.begin(), accepted.end(),
                                [](const websocketpp::connection_hdl& hdl) { return hdl.expired(); }),
                 accepted.end());
  asio::error_code ignored;
  if (accepted.size() >= clientCap) {
    // Refused before its handshake is read: the handshake's read fails and the library ends
    // the connection at once.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    return;
  }
  accepted.push_back(connection);
  socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
}

std::string TelemetryServer::peerAddress(websocketpp::connection_hdl connection) {
  websocketpp::lib::error_code ec;
  const auto live = server.get_con_from_hdl(connection, ec);
  if (ec) return {};
  asio::error_code socketError;
  const auto endpoint = live->get_socket().remote_endpoint(socketError);
  if (socketError) return {};
  try {
    return endpoint.address().to_string();
  } catch (const std::exception&) {
    return {};
  }
}
