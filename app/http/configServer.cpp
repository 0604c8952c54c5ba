#include "configServer.h"

#include <sys/reboot.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <set>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "configServerUpdate.h"
#include "device_calls.h"
#include "device_paths.h"
#include "httpConnectionServer.h"
#include "logging.h"
#include "open_files.h"
#include "qz_sdk.h"

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain";
// Settings are a few short texts; a bound keeps one client from taking the camera's memory.
constexpr std::size_t kLargestBody = 64 * 1024;

// The largest body `request` may carry: the library holds form bodies to a smaller bound of
// its own.
std::size_t bodyLimit(const httplib::Request& request) {
  const bool form =
      request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
  return form ? std::min<std::size_t>(kLargestBody, CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH)
              : kLargestBody;
}

// `text` without the raw spaces and tabs around it, as the library trims every parameter
// and each of its two sides.
std::string trimSpacesAndTabs(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The parameters of `text` (a query or a form body) as the library collects them, with one
// difference: each pair is split at its first '=', so that a value holding another '='
// stays whole instead of being cut to its last part (the library keeps "y" of "a=x=y").
// As there: pairs are split at '&', the raw spaces and tabs around a pair, its name and its
// value are dropped, a pair repeated word for word within `text` counts once, a pair
// without a name is dropped, and names and values are then URL-decoded.
void addParameters(const std::string& text, std::multimap<std::string, std::string>& params) {
  std::set<std::string> seen;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('&', begin);
    if (end == std::string::npos) end = text.size();
    const std::string pair = trimSpacesAndTabs(text.substr(begin, end - begin));
    begin = end + 1;
    if (pair.empty() || !seen.insert(pair).second) continue;
    const std::size_t equals = pair.find('=');
    const std::string name = trimSpacesAndTabs(pair.substr(0, equals));
    if (name.empty()) continue;
    const std::string value = equals == std::string::npos ? "" : trimSpacesAndTabs(pair.substr(equals + 1));
    params.emplace(httplib::detail::decode_url(name, true), httplib::detail::decode_url(value, true));
  }
}

// The query's parameters, then the form body's, in the order in which the library collects
// them.
std::multimap<std::string, std::string> requestParameters(const httplib::Request& request) {
  std::multimap<std::string, std::string> params;
  const std::size_t query = request.target.find('?');
  if (query != std::string::npos) addParameters(request.target.substr(query + 1), params);
  if (request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    addParameters(request.body, params);
  }
  return params;
}

std::string errorJson(const std::string& message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = message;
  return renderJson(body);
}

// The decoded path goes into the log as it is, except for control characters: a client
// could otherwise end the line and forge log lines of its own. Those keep their escape.
std::string loggablePath(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string text;
  text.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      text += '%';
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    } else {
      text += c;
    }
  }
  return text;
}

std::shared_ptr<spdlog::logger> makeServerLogger() {
  return makeInfoLogger("pellucor_config_server",
                        openRotatingLogFile(platform::logDir() + "pellucor_config_server.log"));
}

// The reply goes out while this sleeps; a signal does not shorten the pause.
void pauseBeforeReboot() {
  timespec remaining{2, 0};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

void switchCorridorAndReboot(const char* mode) {
  pauseBeforeReboot();
  const std::string command = platform::scriptDir() + "set_iq.sh corridor_mode " + mode;
  // The script's result is not looked at: the camera reboots either way.
  if (std::system(command.c_str()) != 0) {
  }
  // The shell's sync and the sync call both go through the device seam, so only a device
  // build flushes and restarts the machine it runs on.
  platform::device().sync();
  platform::device().sync();
  // A refused reboot (no privilege, or not a device build) ends the worker quietly.
  platform::device().reboot(RB_AUTOBOOT);
}

}  // namespace

HttpServer::HttpServer(DataStore& dataStore)
    : dataStore(dataStore), host("0.0.0.0"), port(static_cast<unsigned short>(platform::httpPort())) {
  logger = makeServerLogger();
  sdk = std::make_unique<Pellucor::SDK>(Pellucor::ConfigurationOptions{});
  dbManager = std::make_unique<DbManager>(logger);
  // The library's constructor ignores SIGPIPE from here on, so a client that hangs up early
  // only fails its own write.
  // Frames every request itself, strictly and within bounds, and hands the library only
  // requests that have arrived whole (httpConnectionServer.h).
  server = std::make_unique<HttpConnectionServer>(platform::connectionCaps().http);
  // The library's own choice, SO_REUSEPORT, lets a second listener bind the same port and
  // take a share of the connections; SO_REUSEADDR still allows a restart over connections
  // left in TIME_WAIT but refuses a port that someone is listening on.
  server->set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_payload_max_length(kLargestBody);
  server->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 413) return;
    res.set_content("Error: Request body larger than " + std::to_string(bodyLimit(req)) + " bytes", kText);
  });
  server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return answerBeforeBody(req, res) ? httplib::Server::HandlerResponse::Handled
                                      : httplib::Server::HandlerResponse::Unhandled;
  });
  registerRoutes();
  server->set_logger(
      [this](const httplib::Request& request, const httplib::Response&) { logAccess(request); });
  serverThread = std::make_unique<std::thread>(&HttpServer::runServer, this);
}

HttpServer::~HttpServer() { stopAndWait(); }

void HttpServer::stopAndWait() {
  if (!serverThread->joinable()) return;
  stopServer();
  // A stop that comes before the listener has begun to listen: keep asking until the
  // listener has returned, so the join below cannot wait on a server nobody stops.
  while (!listenerDone.load()) {
    if (server->is_running() && !stopIssued.exchange(true)) server->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (serverThread->joinable()) serverThread->join();
}

void HttpServer::runServer() {
  logger->info("Starting server");
  // Returns at once, silently, when the address cannot be bound; the program runs on.
  server->listen(host, port);
  listenerDone.store(true);
}

void HttpServer::stopServer() {
  logger->info("Stopping server");
  if (server->is_running() && !stopIssued.exchange(true)) server->stop();
}

void HttpServer::enableCorridor() { switchCorridorAndReboot("1"); }

void HttpServer::disableCorridor() { switchCorridorAndReboot("0"); }

void HttpServer::registerRoutes() {
  using httplib::Request;
  using httplib::Response;
  server->Get("/fr-template-lite", [this](const Request&, Response& res) { getFaceTemplate(res); });
  server->Get("/fr-template", [](const Request&, Response& res) {
    res.status = 400;
    res.set_content("Error: Endpoint not currently supported by device", kText);
  });
  server->Get("/config", [this](const Request&, Response& res) { getConfig(res); });
  server->Get("/default-config", [this](const Request&, Response& res) { getDefaultConfig(res); });
  server->Get("/restore-defaults", [this](const Request&, Response& res) { restoreDefaults(res); });
  server->Post("/config", [this](const Request& req, Response& res) { postConfig(req, res); });
  server->Get("/corridor-enable", [this](const Request&, Response& res) { switchCorridor(true, res); });
  server->Get("/corridor-disable", [this](const Request&, Response& res) { switchCorridor(false, res); });
  server->Get("/stop", [this](const Request&, Response&) { stopServer(); });
}

bool HttpServer::answerBeforeBody(const httplib::Request& request, httplib::Response& response) {
  // No route takes these methods; they get the library's reply to a path without a route
  // without the library reading their body first. How the body is framed and bounded is the
  // connection layer's (httpConnectionServer.h).
  if (request.method == "PUT" || request.method == "PATCH" || request.method == "PRI" ||
      request.method == "DELETE") {
    response.status = 404;
    return true;
  }
  return false;
}

void HttpServer::logAccess(const httplib::Request& request) {
  std::string line =
      request.method + " " + loggablePath(request.path) + " request received from " + request.remote_addr;
  const auto parameters = requestParameters(request);
  if (!parameters.empty()) {
    nlohmann::json params = nlohmann::json::object();
    // A repeated name keeps its last value.
    for (const auto& [name, value] : parameters) params[name] = value;
    line += ", with params: " + renderJson(params);
  }
  logger->info(line);
}

void HttpServer::getFaceTemplate(httplib::Response& response) {
  std::shared_ptr<FaceChip> chip;
  if (!dataStore.getData(chip)) {
    response.status = 200;
    response.set_content(errorJson("No face in last " + std::to_string(DataStore::kStaleLimit) + " frames"),
                         kJson);
    return;
  }

  Pellucor::Faceprint faceprint;
  Pellucor::ErrorCode result = Pellucor::OPERATION_FAILED;
  try {
    result = computeFaceprint(*chip, faceprint);
  } catch (const std::exception& e) {
    // A recognizer that cannot be made is one more way of having no template.
    logger->warn(std::string("Face recognizer failed: ") + e.what());
  }
  if (result != Pellucor::SUCCESS) {
    logger->warn("Unable to extract feature vector");
    response.status = 500;
    response.set_content(errorJson("Unable to extract feature vector"), kJson);
    return;
  }
  response.status = 200;
  response.set_content(Pellucor::SDK::faceprintToJson(faceprint), kJson);
}

Pellucor::ErrorCode HttpServer::computeFaceprint(FaceChip& chip, Pellucor::Faceprint& faceprint) {
  std::lock_guard<std::mutex> lock(sdkMutex);
  return sdk->getFaceFeatureVector(chip.data(), faceprint);
}

void HttpServer::getConfig(httplib::Response& response) {
  std::string json;
  if (dbManager->getConfigJson(json)) {
    response.status = 200;
    response.set_content(json, kJson);
  } else {
    response.status = 500;
    response.set_content("Error: Unable to read config file", kText);
  }
}

void HttpServer::getDefaultConfig(httplib::Response& response) {
  response.status = 200;
  response.set_content(dbManager->getDefaultConfigJson(), kJson);
}

void HttpServer::restoreDefaults(httplib::Response& response) {
  if (dbManager->restoreDefaults()) {
    response.status = 200;
    response.set_content("Success", kText);
  } else {
    response.status = 500;
    response.set_content("Error: Unable to restore defaults", kText);
  }
}

void HttpServer::postConfig(const httplib::Request& request, httplib::Response& response) {
  const ConfigUpdateReply reply = applyConfigUpdate(*dbManager, requestParameters(request));
  response.status = reply.status;
  response.set_content(reply.body, kText);
}

void HttpServer::switchCorridor(bool enable, httplib::Response& response) {
  logger->info(enable ? "Enabling corridor mode" : "Disabling corridor mode");
  std::thread(enable ? &HttpServer::enableCorridor : &HttpServer::disableCorridor).detach();
  response.status = 200;
  response.set_content("Success, rebooting camera", kText);
}
