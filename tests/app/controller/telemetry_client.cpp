/*
 * Runs a WebSocket client on its own I/O thread and records what the telemetry server sends.
 * Library handlers on that thread set the open, failed and closed flags and append each payload
 * with its arrival time, all under one mutex, then notify `changed`. connect, the waits and the
 * destructor block on that condition variable from the test's thread. The destructor asks for a
 * normal close, waits up to two seconds for it, then stops the loop and joins the thread.
 */
#include "telemetry_client.h"

#include <atomic>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "emulator.h"

using WsClient = websocketpp::client<websocketpp::config::asio_client>;

// Every field below is shared between the I/O thread's handlers and the caller's thread, so each
// read or write holds `mutex`.
struct TelemetryClient::Impl {
  WsClient client;
  std::thread ioThread;
  websocketpp::connection_hdl handle;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> packets;
  std::vector<double> arrivals;
  bool open = false;
  bool failed = false;
  bool closed = false;
};

TelemetryClient::TelemetryClient() : impl(std::make_unique<Impl>()) {
  impl->client.clear_access_channels(websocketpp::log::alevel::all);
  impl->client.clear_error_channels(websocketpp::log::elevel::all);
  impl->client.init_asio();
  // Perpetual mode keeps run() from returning while no connection exists, so the I/O thread
  // started below lasts until the destructor.
  impl->client.start_perpetual();
  impl->client.set_open_handler([this](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->open = true;
    impl->changed.notify_all();
  });
  impl->client.set_fail_handler([this](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->failed = true;
    impl->changed.notify_all();
  });
  impl->client.set_close_handler([this](websocketpp::connection_hdl) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->closed = true;
    // `closed` is never reset, while `open` is cleared so that the destructor's wait for the close
    // ends.
    impl->open = false;
    impl->changed.notify_all();
  });
  impl->client.set_message_handler([this](websocketpp::connection_hdl, WsClient::message_ptr msg) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->packets.push_back(msg->get_payload());
    // Pushed under the same lock as the payload, so packets() and arrivals() always have equal
    // sizes and matching indices.
    impl->arrivals.push_back(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    impl->changed.notify_all();
  });
  // Started last, after every handler is set, so no event can reach a missing handler.
  impl->ioThread = std::thread([this] { impl->client.run(); });
}

TelemetryClient::~TelemetryClient() {
  impl->client.stop_perpetual();
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->open) {
      websocketpp::lib::error_code ec;
      impl->client.close(impl->handle, websocketpp::close::status::normal, "", ec);
    }
  }
  // A server that never answers the close would keep run() going until the library's own
  // timeout; stopping the loop keeps the tests quick.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  {
    std::unique_lock<std::mutex> lock(impl->mutex);
    // Returns as soon as the close handler clears `open`, or at the two-second deadline.
    impl->changed.wait_until(lock, deadline, [this] { return !impl->open; });
  }
  impl->client.stop();
  impl->ioThread.join();
}

// The time limits below are for a program at native speed; under emulation they scale.
bool TelemetryClient::connect(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + pellucor_test::scaledForEmulation(timeout);
  const std::string uri = "ws://127.0.0.1:" + std::to_string(port);
  while (std::chrono::steady_clock::now() < deadline) {
    websocketpp::lib::error_code ec;
    WsClient::connection_ptr connection = impl->client.get_connection(uri, ec);
    // An error building the connection ends the attempts at once instead of retrying until the
    // deadline.
    if (ec) return false;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      // Reset before each attempt so that a failure from the previous attempt does not end the
      // next wait at once.
      impl->failed = false;
      impl->handle = connection->get_handle();
    }
    impl->client.connect(connection);
    std::unique_lock<std::mutex> lock(impl->mutex);
    // A refused attempt (for example, a server not yet listening) sets `failed`, so the loop
    // sleeps 100 ms and tries again until the deadline.
    impl->changed.wait_until(lock, deadline, [this] { return impl->open || impl->failed; });
    if (impl->open) return true;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool TelemetryClient::connected() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->open;
}

bool TelemetryClient::closedByServer() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->closed;
}

bool TelemetryClient::waitForCount(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl->mutex);
  // The count covers every packet since construction, so `count` is a running total and not a
  // number of new packets.
  return impl->changed.wait_for(lock, pellucor_test::scaledForEmulation(timeout),
                                [&] { return impl->packets.size() >= count; });
}

bool TelemetryClient::waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                                std::chrono::milliseconds timeout) {
  // `done` runs without the lock, so it may call back into this client.
  const auto deadline = std::chrono::steady_clock::now() + pellucor_test::scaledForEmulation(timeout);
  while (true) {
    if (done(packets())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(impl->mutex);
    // Wakes on each change, or after 50 ms at most, and then checks `done` and the deadline again.
    impl->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::vector<std::string> TelemetryClient::packets() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->packets;
}

std::vector<double> TelemetryClient::arrivals() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->arrivals;
}
