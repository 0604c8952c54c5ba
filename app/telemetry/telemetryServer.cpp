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
    server.stop_listening(ignored);
    {
      std::unique_lock<std::shared_timed_mutex> lock(connectionsMutex);
      stopping = true;
    }
    std::shared_lock<std::shared_timed_mutex> lock(connectionsMutex);
    for (const auto& connection : connections) closeConnection(connection);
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

void TelemetryServer::sendPending() {
  std::vector<PendingPacket> packets;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    packets.swap(pendingPackets);
    drainPosted = false;
  }
  std::shared_lock<std::shared_timed_mutex> lock(connectionsMutex);
  for (const auto& connection : connections) {
    // Judged once per drain, before its packets are queued: a burst that piled up while this
    // thread was busy is no sign that the client stopped reading.
    if (closeIfOverfull(connection)) continue;
    try {
      // The shared frame suits every protocol version but the oldest draft (which sends no
      // version header); that one frames the text itself.
      const bool sharedFrame =
          !server.get_con_from_hdl(connection)->get_request_header("Sec-WebSocket-Version").empty();
      for (const auto& packet : packets) {
        server.send(connection, sharedFrame && packet.frame ? packet.frame : packet.text);
      }
    } catch (const std::exception& e) {
      // The rest of the drain would fail the same way.
      logger->error(e.what());
      closeConnection(connection);
    }
  }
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
  std::unique_lock<std::shared_timed_mutex> lock(connectionsMutex);
  connections.insert(connection);
  if (stopping) {
    // Its handshake ended after the shutdown's closing walk; left open, it would keep the I/O
    // thread, and with it the destructor, waiting for as long as the client stays.
    closeConnection(connection);
  }
  logger->info("New websocket connection: " + peerAddress(connection));
}

void TelemetryServer::onClose(websocketpp::connection_hdl connection) {
  std::unique_lock<std::shared_timed_mutex> lock(connectionsMutex);
  // Erased before the address is read: a peer that has already gone makes that read throw.
  connections.erase(connection);
  logger->info("Websocket connection closed: " + peerAddress(connection));
}

void TelemetryServer::closeConnection(websocketpp::connection_hdl connection) {
  try {
    server.close(connection, websocketpp::close::status::going_away, "");
  } catch (const std::exception& e) {
    logger->error(e.what());
  }
}

bool TelemetryServer::closeIfOverfull(websocketpp::connection_hdl connection) {
  websocketpp::lib::error_code ec;
  auto live = server.get_con_from_hdl(connection, ec);
  // A handle that names no connection is left to send, which reports it.
  if (ec) return false;
  if (live->get_buffered_amount() <= kMaxQueuedBytes) return false;
  websocketpp::lib::error_code closeError;
  live->close(websocketpp::close::status::going_away, "", closeError);
  // An error means the close is already under way from an earlier packet.
  if (closeError) return true;
  const auto peer = live->get_socket().remote_endpoint(closeError);
  logger->warn("Closing websocket connection that stopped reading: " +
               (closeError ? std::string("unknown peer") : peer.address().to_string()));
  return true;
}

std::string TelemetryServer::peerAddress(websocketpp::connection_hdl connection) {
  return server.get_con_from_hdl(connection)->get_socket().remote_endpoint().address().to_string();
}
