// The WebSocket broadcast server of the screening program: accepts clients on one port and
// sends every packet it is handed as one text frame to each open connection. What clients
// send is read and dropped. All network work runs on one I/O thread that the server owns.
#ifndef PELLUCOR_APP_TELEMETRY_SERVER_H_
#define PELLUCOR_APP_TELEMETRY_SERVER_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <websocketpp/processors/hybi13.hpp>
#include <websocketpp/server.hpp>

#include "pellucorConfig.h"

class TelemetryServer {
 public:
  // A client falls behind when packets wait for it beyond what its socket takes: for longer
  // than kLongestBehind without once having taken all but the latest drain's packets, or past
  // kMaxQueuedBytes at once. It
  // is then dropped (reset), so what it costs, here and in the kernel, stays bounded.
  static constexpr std::size_t kMaxQueuedBytes = 2 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kLongestBehind{2000};
  // The kernel's send buffer of each client, asked for at accept (the kernel doubles it). It
  // is what the kernel holds for a client that does not read, in place of its own growth to
  // megabytes.
  static constexpr int kSendBufferBytes = 32 * 1024;
  // What clients send is dropped, yet the library buffers a whole message before dropping
  // it; a client whose message passes this is closed with 1009 (message too big).
  static constexpr std::size_t kLargestClientMessage = 64 * 1024;

  // Listens on `port` on every address, IPv4 and IPv6, and starts the I/O thread. Throws the
  // library's exception when the port cannot be opened. At most `clientCap` connections
  // (those still in their handshake included) are kept; one more is closed as soon as it is
  // accepted.
  TelemetryServer(const std::shared_ptr<spdlog::logger>& logger, unsigned short port, std::size_t clientCap);
  // With the cap that the open-files budget gives (platform/open_files.h).
  TelemetryServer(const std::shared_ptr<spdlog::logger>& logger, unsigned short port);
  // Stops listening, closes every connection and returns once the I/O thread has ended: as
  // soon as every client has answered the close, or after the close-handshake timeout.
  ~TelemetryServer();

  TelemetryServer(const TelemetryServer&) = delete;
  TelemetryServer& operator=(const TelemetryServer&) = delete;

  // Hands `json` to the I/O thread, which queues it as one text frame on every open
  // connection; returns without waiting for the network. A connection that refuses the frame
  // is logged once, forgotten and closed; the others are still served.
  void sendData(const std::string& json);

 private:
  void startServer(unsigned short port);
  // Runs the I/O loop until it runs out of work, starting it again after any exception.
  void run();
  void onOpen(websocketpp::connection_hdl connection);
  void onClose(websocketpp::connection_hdl connection);
  // Every accepted socket, on the I/O thread: sets its send buffer, or closes it when the cap
  // is reached.
  void onAccepted(websocketpp::connection_hdl connection);
  using Connection = websocketpp::server<pellucor_config>::connection_ptr;
  struct PendingPacket;
  // The I/O thread's half of sendData: queues every pending packet, in order, on every open
  // connection, and forgets the connections that cannot take them.
  void sendPending();
  // False when `connection` is to be forgotten: it has gone, or it refused a frame (it is
  // then logged once and closed).
  struct Client;
  bool sendTo(websocketpp::connection_hdl connection, Client& client,
              const std::vector<PendingPacket>& packets);
  // Starts the close handshake with code 1001 and logs why it could not; I/O thread only.
  void closeConnection(websocketpp::connection_hdl connection);
  // Drops `live` when it has fallen behind (see kLongestBehind); true when it is closing, so
  // that nothing more is queued on it. I/O thread only: the queue's count is that thread's.
  bool closeIfBehind(const Connection& live, Client& client);
  // Empty when the peer can no longer be named (it has already gone); never throws.
  std::string peerAddress(websocketpp::connection_hdl connection);

  websocketpp::server<pellucor_config> server;
  // Every open connection and its peer's address, read once while it opened: a peer that
  // has gone can no longer be named, and its close must still be able to remove it.
  // Invariant: a handle here names a connection whose close handler has not run yet, or one
  // whose opening failed and which sendPending forgets at its next drain.
  struct Client {
    std::string peer;
    // The last drain that found nothing waiting for this client but (part of) what the drain
    // before had queued: a client that keeps pace has taken everything older.
    std::chrono::steady_clock::time_point caughtUp = std::chrono::steady_clock::now();
    // Bytes queued for it by the last drain, frame headers included.
    std::size_t lastQueued = 0;
  };
  std::map<websocketpp::connection_hdl, Client, std::owner_less<websocketpp::connection_hdl>> connections;
  // Every connection accepted and not yet destroyed, open or not (I/O thread only).
  const std::size_t clientCap;
  std::vector<websocketpp::connection_hdl> accepted;
  // Exclusive while a connection joins or leaves `connections`, shared while walking it.
  std::shared_timed_mutex connectionsMutex;
  // Set under connectionsMutex, on the I/O thread, once the shutdown starts closing connections.
  bool stopping = false;
  // A packet on its way to the I/O thread: its text, and its frame as a server sends it
  // (empty when the text cannot be framed).
  struct PendingPacket {
    websocketpp::server<pellucor_config>::message_ptr text;
    websocketpp::server<pellucor_config>::message_ptr frame;
  };
  // Frames each packet once for all connections, on the caller's thread. A server's frames
  // are unmasked, so the generator of masking keys is never asked.
  std::shared_ptr<pellucor_config::con_msg_manager_type> frameBuffers =
      std::make_shared<pellucor_config::con_msg_manager_type>();
  pellucor_config::rng_type noRandom;
  websocketpp::processor::hybi13<pellucor_config> framer;
  // Packets that the I/O thread has not sent yet, and whether a drain of them is posted.
  std::mutex pendingMutex;
  std::vector<PendingPacket> pendingPackets;
  bool drainPosted = false;
  std::unique_ptr<std::thread> serverThread;
  std::shared_ptr<spdlog::logger> logger;
};

#endif  // PELLUCOR_APP_TELEMETRY_SERVER_H_
