#include "telemetryServer.h"

#include <functional>
#include <mutex>

TelemetryServer::TelemetryServer(const std::shared_ptr<spdlog::logger>& logger, unsigned short port)
    : framer(false, true, frameBuffers, noRandom), logger(logger) {
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.set_access_channels(websocketpp::log::alevel::access_core);
  server.set_access_channels(websocketpp::log::alevel::app);
  server.init_asio();
  server.set_max_message_size(kLargestClientMessage);
  server.set_max_http_body_size(kLargestClientMessage);
  server.set_open_handler(std::bind(&TelemetryServer::onOpen, this, std::placeholders::_1));
  server.set_close_handler(std::bind(&TelemetryServer::onClose, this, std::placeholders::_1));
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
    for (const auto& [connection, peer] : connections) {
      if (!sendTo(connection, peer, packets)) forgotten.push_back(connection);
    }
  }
  if (forgotten.empty()) return;
  // Nothing can join or leave in between: the open and close handlers run on this thread.
  std::unique_lock<std::shared_timed_mutex> lock(connectionsMutex);
  for (const auto& connection : forgotten) connections.erase(connection);
}

bool TelemetryServer::sendTo(websocketpp::connection_hdl connection, const std::string& peer,
                             const std::vector<PendingPacket>& packets) {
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
  if (closeIfOverfull(live, peer)) return true;
  // The shared frame suits every protocol version but the oldest draft (which sends no
  // version header); that one frames the text itself.
  const bool sharedFrame = !live->get_request_header("Sec-WebSocket-Version").empty();
  for (const auto& packet : packets) {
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
    connections.emplace(connection, peer);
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
  const std::string peer = entry != connections.end() ? entry->second : peerAddress(connection);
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

bool TelemetryServer::closeIfOverfull(const Connection& live, const std::string& peer) {
  if (live->get_buffered_amount() <= kMaxQueuedBytes) return false;
  websocketpp::lib::error_code closeError;
  live->close(websocketpp::close::status::going_away, "", closeError);
  // An error means the close is already under way from an earlier packet.
  if (closeError) return true;
  logger->warn("Closing websocket connection that stopped reading: " + nameOf(peer));
  return true;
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
