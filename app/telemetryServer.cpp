#include "telemetryServer.h"

#include <functional>
#include <mutex>

TelemetryServer::TelemetryServer(const std::shared_ptr<spdlog::logger>& logger, unsigned short port)
    : logger(logger) {
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.set_access_channels(websocketpp::log::alevel::access_core);
  server.set_access_channels(websocketpp::log::alevel::app);
  server.init_asio();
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
  std::shared_lock<std::shared_timed_mutex> lock(connectionsMutex);
  for (const auto& connection : connections) {
    try {
      if (closeIfOverfull(connection)) continue;
      server.send(connection, json, websocketpp::frame::opcode::text);
    } catch (const std::exception& e) {
      logger->error(e.what());
      asio::post(server.get_io_service(), [this, connection] { closeConnection(connection); });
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
  // The library keeps this count without a lock; a value one write behind does no harm here.
  if (live->get_buffered_amount() <= kMaxQueuedBytes) return false;
  asio::post(server.get_io_service(), [this, live] {
    websocketpp::lib::error_code closeError;
    live->close(websocketpp::close::status::going_away, "", closeError);
    // An error means a close is already under way from an earlier packet.
    if (closeError) return;
    const auto peer = live->get_socket().remote_endpoint(closeError);
    logger->warn("Closing websocket connection that stopped reading: " +
                 (closeError ? std::string("unknown peer") : peer.address().to_string()));
  });
  return true;
}

std::string TelemetryServer::peerAddress(websocketpp::connection_hdl connection) {
  return server.get_con_from_hdl(connection)->get_socket().remote_endpoint().address().to_string();
}
