// The WebSocket broadcast server of the screening program: accepts clients on one port and
// sends every packet it is handed as one text frame to each open connection. What clients
// send is read and dropped. All network work runs on one I/O thread that the server owns.
#ifndef PELLUCOR_APP_TELEMETRY_SERVER_H_
#define PELLUCOR_APP_TELEMETRY_SERVER_H_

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
  // A connection whose frames waiting to be written pass this many bytes has stopped
  // reading; it is closed rather than left to hold ever more packets.
  static constexpr std::size_t kMaxQueuedBytes = 2 * 1024 * 1024;
  // What clients send is dropped, yet the library buffers a whole message before dropping
  // it; a client whose message passes this is closed with 1009 (message too big).
  static constexpr std::size_t kLargestClientMessage = 64 * 1024;

  // Listens on `port` on every address, IPv4 and IPv6, and starts the I/O thread. Throws the
  // library's exception when the port cannot be opened.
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
  using Connection = websocketpp::server<pellucor_config>::connection_ptr;
  struct PendingPacket;
  // The I/O thread's half of sendData: queues every pending packet, in order, on every open
  // connection, and forgets the connections that cannot take them.
  void sendPending();
  // False when `connection` is to be forgotten: it has gone, or it refused a frame (it is
  // then logged once and closed).
  bool sendTo(websocketpp::connection_hdl connection, const std::string& peer,
              const std::vector<PendingPacket>& packets);
  // Starts the close handshake with code 1001 and logs why it could not; I/O thread only.
  void closeConnection(websocketpp::connection_hdl connection);
  // Closes `connection` when its queue has passed kMaxQueuedBytes; true when it is closing, so
  // that nothing more is queued on it. I/O thread only: the queue's count is that thread's.
  bool closeIfOverfull(const Connection& live, const std::string& peer);
  // Empty when the peer can no longer be named (it has already gone); never throws.
  std::string peerAddress(websocketpp::connection_hdl connection);

  websocketpp::server<pellucor_config> server;
  // Every open connection and its peer's address, read once while it opened: a peer that
  // has gone can no longer be named, and its close must still be able to remove it.
  // Invariant: a handle here names a connection whose close handler has not run yet, or one
  // whose opening failed and which sendPending forgets at its next drain.
  std::map<websocketpp::connection_hdl, std::string, std::owner_less<websocketpp::connection_hdl>>
      connections;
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
