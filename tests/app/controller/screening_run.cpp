/*
 * Prepares, starts and observes one run of the screening program for the end-to-end tests. The
 * ScreeningRun constructor builds everything in a private directory: it writes the scene file,
 * picks the HTTP and websocket ports, writes the settings into the store from a forked child,
 * installs the camera scripts and fixes the scene epoch and the environment. start then launches
 * the optional thermal source and the program as child processes and connects the telemetry
 * client. Packets come back stamped in scene time, and the truth and canvas helpers turn scene
 * items into the boxes the tests compare against.
 */
#include "screening_run.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "build_slowdown.h"
#include "dbManager.h"
#include "emulator.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kBinaryDir = PELLUCOR_BINARY_DIR;
const std::string kSourceDir = PELLUCOR_SOURCE_DIR;

// The manifest is parsed once, on the first call, and kept in a static, so the returned reference
// stays valid for the rest of the process. Lookup is a linear search by file name and throws when
// no entry matches.
const json& manifestEntry(const std::string& file) {
  static const json manifest = [] {
    std::ifstream in(labelledImagesDir() + "/manifest.json");
    return json::parse(in);
  }();
  for (const json& entry : manifest["images"]) {
    if (entry["file"] == file) return entry;
  }
  throw std::runtime_error("no manifest entry for " + file);
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives the child's exit code, or -1 when it is still running after 30 s or did not exit normally.
int runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& out, const std::string& err) {
  ChildProcess child(argv, env, out, err);
  int status = 0;
  if (!child.wait(std::chrono::seconds(30), status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string labelledImagesDir() { return std::string(PELLUCOR_TESTDATA_DIR) + "/images"; }

// The picture is scaled so that the manifest's first face is faceHeight tall, then placed so that
// the face box's centre lands on faceCentre. Example: a box 200 px high with faceHeight 100 gives
// scale 0.5, so an 800 px wide image is placed 400 wide. The face box itself stays in the source
// image's coordinates.
json pictureItem(const PlacedPicture& picture) {
  const json& entry = manifestEntry(picture.file);
  const json& face = entry["faces"][0];
  const double x1 = face["box"][0], y1 = face["box"][1], x2 = face["box"][2], y2 = face["box"][3];
  const double scale = picture.faceHeight / (y2 - y1);
  const double width = entry["width"].get<double>() * scale;
  const double height = entry["height"].get<double>() * scale;
  json item;
  item["image"] = labelledImagesDir() + "/" + picture.file;
  item["duration"] = picture.duration;
  item["placement"] = {{"x", picture.faceCentre.x - (x1 + x2) / 2 * scale},
                       {"y", picture.faceCentre.y - (y1 + y2) / 2 * scale},
                       {"width", width},
                       {"height", height}};
  item["faces"] = json::array({{{"box", {x1, y1, x2, y2}},
                                {"landmarks5", face["landmarks5"]},
                                {"skin_temperature", picture.skinTemperature},
                                {"eye_corner_temperature", picture.eyeCornerTemperature},
                                {"mask", face["mask"]},
                                {"glasses", face["glasses"]}}});
  return item;
}

json emptyItem(double duration) { return {{"duration", duration}}; }

json sceneOf(const std::vector<json>& items) {
  return {{"loop", true}, {"background_temperature", 22.0}, {"items", items}};
}

// Port 0 makes the kernel choose a free port, which getsockname then reads back. The socket is
// closed before returning, so the program can bind that port later. A failed bind or lookup gives
// 0.
int freePort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin6_port);
  }
  ::close(fd);
  return port;
}

// Writes the settings straight into the store, as the program's own handle would, in a child
// process so that the store's directory comes from that child's environment alone. The store
// tool is not used: it refuses what the next start would refuse, and some runs store exactly
// such values to see the start refuse them.
bool storeSettings(const std::string& configDir, const std::map<std::string, std::string>& settings) {
  // Forking keeps setenv out of the test process, so each store opens the directory of its own
  // run. _exit ends the child without running the parent's copied exit handlers. The exit code is
  // 0 only when every updateValue succeeded and nothing threw.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    int code = 1;
    try {
      setenv("PELLUCOR_CONFIG_DIR", configDir.c_str(), 1);
      const auto quiet =
          std::make_shared<spdlog::logger>("settings", std::make_shared<spdlog::sinks::null_sink_mt>());
      DbManager store(quiet);
      store.initializeDefaults();
      bool ok = true;
      for (const auto& [key, value] : settings) ok &= store.updateValue(key, value);
      code = ok ? 0 : 1;
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ScreeningRun::ScreeningRun(Options options) : options_(std::move(options)) {
  for (const char* sub : {"logs", "camera", "snapshots"}) fs::create_directories(dir_ + "/" + sub);
  scenePath_ = dir_ + "/scene.json";
  std::ofstream(scenePath_) << options_.scene.dump(2);
  scene_ = platform::Scene::load(scenePath_);

  httpPort_ = freePort();
  websocketPort_ = freePort();
  std::map<std::string, std::string> settings = options_.settings;
  if (settings.find("websocket_port") == settings.end()) {
    settings["websocket_port"] = std::to_string(websocketPort_);
  } else {
    // The program listens on the low 16 bits of the stored number.
    websocketPort_ = std::stoi(settings["websocket_port"]) & 0xFFFF;
  }
  // The settings must be in the store before the program starts, because they are written only
  // here and the program is launched later.
  if (!storeSettings(dir_ + "/config", settings))
    throw std::runtime_error("cannot store the settings: " + readFile(dir_ + "/config.err"));

  const std::string install = kSourceDir + "/platform/scripts/install_camera_scripts.sh";
  if (runToEnd({"/bin/sh", install, dir_ + "/camera", "--corridor", options_.corridor ? "1" : "0"}, {},
               dir_ + "/install.out", dir_ + "/install.err") != 0)
    throw std::runtime_error("cannot install the camera scripts");

  // Scene time 0 lies sceneStart seconds before now. The same epoch reaches the program as text
  // with six decimals, and packets() subtracts it from arrival times so that both sides share one
  // clock.
  epoch_ = unixNow() - options_.sceneStart;
  char epochText[64];
  std::snprintf(epochText, sizeof(epochText), "%.6f", epoch_);
  env_ = {{"PELLUCOR_CONFIG_DIR", dir_ + "/config"},
          {"PELLUCOR_LOG_DIR", dir_ + "/logs/"},
          {"PELLUCOR_SCRIPT_DIR", dir_ + "/camera/"},
          {"PELLUCOR_THERMAL_FIFO", dir_ + "/thermal.fifo"},
          {"PELLUCOR_HTTP_PORT", std::to_string(httpPort_)},
          {"PELLUCOR_SIM_SCENE", scenePath_},
          {"PELLUCOR_SCENE_EPOCH", epochText},
          {"PELLUCOR_SIM_SNAPSHOT_DIR", dir_ + "/snapshots"},
          {"PELLUCOR_SIM_SNAPSHOT_INTERVAL", std::to_string(options_.snapshotInterval)},
          // Tests run side by side; spinning worker threads of several programs on a few
          // cores slow every one of them down by an order of magnitude.
          {"OMP_NUM_THREADS", "1"}};
}

// The client goes first, then the program, then the thermal source. Setting
// PELLUCOR_KEEP_TEST_RUNS keeps the run directory for inspection.
ScreeningRun::~ScreeningRun() {
  client_.reset();
  program_.reset();
  thermal_.reset();
  if (std::getenv("PELLUCOR_KEEP_TEST_RUNS") != nullptr) tempDir_.keep();
}

void ScreeningRun::startThermal(const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {kBinaryDir + "/platform/pellucor_thermal_source", "--scene", scenePath_,
                                   "--fps", std::to_string(options_.thermalFps)};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // The counter gives each thermal start its own output files: thermal1, thermal2, and so on.
  const std::string name = dir_ + "/thermal" + std::to_string(++thermalRuns_);
  thermal_ = std::make_unique<ChildProcess>(pellucor_test::throughEmulator(argv), env_, name + ".out",
                                            name + ".err");
}

// Asks the thermal source to end with SIGTERM and allows it 5 s. Anything other than a normal exit
// with code 0 is recorded as a non-fatal test failure, and the handle is dropped either way.
void ScreeningRun::stopThermal() {
  if (!thermal_) return;
  thermal_->signal(SIGTERM);
  int status = 0;
  const bool ended = thermal_->wait(std::chrono::seconds(5), status);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the thermal source "
      << (ended ? "ended with status " + std::to_string(status) : "outlived SIGTERM");
  thermal_.reset();
}

bool ScreeningRun::thermalRunning() { return thermal_ && thermal_->running(); }

// The thermal source starts before the program. The client is created even when connect is off, so
// the packet accessors still work. If the connection fails, failure receives the program's stdout
// followed by its stderr.
bool ScreeningRun::start(std::string* failure) {
  if (options_.startThermal) startThermal(options_.thermalArgs);
  program_ = std::make_unique<ChildProcess>(
      pellucor_test::throughEmulator({kBinaryDir + "/app/pellucor_screening", "no_sleep"}), env_,
      dir_ + "/program.out", dir_ + "/program.err");
  client_ = std::make_unique<TelemetryClient>();
  if (!options_.connect) return true;
  if (client_->connect(static_cast<unsigned short>(websocketPort_), slowed(std::chrono::seconds(30))))
    return true;
  if (failure != nullptr) *failure = programOutput() + programErrors();
  return false;
}

bool ScreeningRun::stop(std::chrono::milliseconds timeout, int& status) {
  program_->signal(SIGTERM);
  return program_->wait(timeout, status);
}

// Texts and arrival times are paired by index up to the shorter list. Each packet's scene time is
// its arrival time minus epoch_.
std::vector<ScreeningRun::Packet> ScreeningRun::packets() {
  const std::vector<std::string> texts = client_->packets();
  const std::vector<double> arrivals = client_->arrivals();
  std::vector<Packet> out;
  for (std::size_t i = 0; i < texts.size() && i < arrivals.size(); ++i)
    out.push_back({json::parse(texts[i]), arrivals[i] - epoch_});
  return out;
}

bool ScreeningRun::waitForPackets(std::size_t count, std::chrono::milliseconds timeout) {
  return client_->waitForCount(count, slowed(timeout));
}

int ScreeningRun::itemAt(double t) const { return scene_.itemAt(t, nullptr); }

// Items that are not images have no faces, so the result is empty for them. An item index out of
// range throws from at(). The picture's size comes from the manifest entry of its file name.
std::vector<platform::FaceTruth> ScreeningRun::truthOnCanvas0(int item) const {
  const platform::SceneItem& entry = scene_.items().at(static_cast<std::size_t>(item));
  if (entry.kind != platform::SceneItem::Kind::kImage) return {};
  const std::string file = fs::path(entry.path).filename().string();
  const json& manifest = manifestEntry(file);
  const cv::Size size(manifest["width"].get<int>(), manifest["height"].get<int>());
  return scene_.facesOnCanvas0(item, size, options_.corridor);
}

cv::Rect2d ScreeningRun::onCanvas(const cv::Rect2d& box, int canvas) const {
  // The thermal window lies at the camera scripts' default offset (320, 60) of canvas 0.
  if (canvas == 0) return box;
  // Canvas 1 is canvas 0 at one third of the size: the box (300, 90, 60, 90) becomes (100, 30, 20,
  // 30). Canvas 2 keeps the size and shifts the box, so (400, 100) becomes (80, 40).
  if (canvas == 1) return cv::Rect2d(box.x / 3, box.y / 3, box.width / 3, box.height / 3);
  return cv::Rect2d(box.x - 320, box.y - 60, box.width, box.height);
}

std::string ScreeningRun::applicationLog() const { return readFile(dir_ + "/logs/pellucor_temp_reader.log"); }
std::string ScreeningRun::programOutput() const { return readFile(dir_ + "/program.out"); }
std::string ScreeningRun::programErrors() const { return readFile(dir_ + "/program.err"); }
// The file name has the form overlay_stream<N>.png inside the snapshots directory that the
// constructor passed to the program.
std::string ScreeningRun::snapshotPath(int stream) const {
  return dir_ + "/snapshots/overlay_stream" + std::to_string(stream) + ".png";
}
