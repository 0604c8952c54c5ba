// The configuration API over HTTP: settings, their defaults, corridor mode, stopping the
// service and the faceprint of the face the screening loop saw last.
// The server's class is named `HttpServer`, although the file is named after the configuration.
#ifndef PELLUCOR_APP_CONFIG_SERVER_H_
#define PELLUCOR_APP_CONFIG_SERVER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "dataStore.h"
#include "dbManager.h"
#include "qz_sdk_types.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace Pellucor {
class SDK;
}

// Owns its logger, settings handle, SDK instance and listener thread; refers to the
// controller's DataStore, which must outlive it. Construct only after every other settings
// handle is closed: the store admits one at a time.
class HttpServer {
 public:
  explicit HttpServer(DataStore& dataStore);
  virtual ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void runServer();
  void stopServer();

  // Run on detached threads that may outlive the server, so they touch none of its state.
  static void enableCorridor();
  static void disableCorridor();

 protected:
  // The template of a chip, from the server's own SDK instance; a test's server refuses it
  // here, as no real chip makes the recognizer fail.
  virtual Pellucor::ErrorCode computeFaceprint(FaceChip& chip, Pellucor::Faceprint& faceprint);

  // Stops the listener and waits until it and every handler thread have returned; later
  // calls do nothing. Handler threads call the overrides above, so a subclass that has any
  // calls this in its own destructor, before its part of the object is gone.
  void stopAndWait();

 private:
  void registerRoutes();
  // Answers the methods that no route takes; false for every other request.
  bool answerBeforeBody(const httplib::Request& request, httplib::Response& response);
  void logAccess(const httplib::Request& request);

  void getFaceTemplate(httplib::Response& response);
  void getConfig(httplib::Response& response);
  void getDefaultConfig(httplib::Response& response);
  void restoreDefaults(httplib::Response& response);
  void postConfig(const httplib::Request& request, httplib::Response& response);
  void switchCorridor(bool enable, httplib::Response& response);

  // Destroyed in reverse order: the settings handle keeps a reference to `logger`.
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<DbManager> dbManager;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<Pellucor::SDK> sdk;
  std::unique_ptr<std::thread> serverThread;
  DataStore& dataStore;
  std::string host;
  unsigned short port;

  // Calls into one SDK instance must not overlap; the template handlers run concurrently.
  std::mutex sdkMutex;
  // The library's stop() may be issued once per listen; /stop and the destructor can race.
  std::atomic<bool> stopIssued{false};
  std::atomic<bool> listenerDone{false};
};

#endif  // PELLUCOR_APP_CONFIG_SERVER_H_
