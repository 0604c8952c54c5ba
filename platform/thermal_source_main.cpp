// pellucor_thermal_source: the simulated thermal-capture process (see README.md).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "camera_config.h"
#include "device_paths.h"
#include "thermal_source.h"

namespace {

// Set by the signal handler and handed to runThermalSource as its stop flag; it is atomic so the
// store made inside the handler is seen by the frame loop without a data race.
std::atomic<bool> stopRequested{false};

// SIGINT and SIGTERM only raise the flag, so the process leaves through runThermalSource's return
// and main's normal exit path instead of being ended in the middle of a write.
void onSignal(int) { stopRequested.store(true); }

const char kUsage[] =
    "usage: pellucor_thermal_source [options]\n"
    "  --fifo PATH          named pipe to write (default: PELLUCOR_THERMAL_FIFO or /tmp/thermal.B6Y.fifo)\n"
    "  --scene FILE         scene to synthesise frames from (default: background only)\n"
    "  --fps N              frames per second at most (default 9)\n"
    "  --frames N           stop after N frames (default: run until SIGINT/SIGTERM)\n"
    "  --script-dir DIR     where camera.conf lies (default: PELLUCOR_SCRIPT_DIR)\n"
    "  --xoff N --yoff N    thermal window on canvas 0 (default: camera.conf, else 320, 60)\n"
    "  --corridor 0|1       camera turned for a corridor (default: camera.conf)\n"
    "  --epoch T            scene clock epoch, Unix seconds (default: PELLUCOR_SCENE_EPOCH, else now)\n"
    "  --background C       background temperature in Celsius (scene without items)\n"
    "  --fault short|stall|reopen   misbehave on every --fault-every'th frame (default every frame)\n"
    "  --fault-every N\n"
    "  --short-bytes N      bytes of a short frame (default 19200)\n"
    "  --stall-seconds S    length of a stall or of a reopen pause (default 2)\n"
    "  --seed N             noise seed (default 1)\n"
    "  --verbose            one line per frame\n";

// Accepts the text only when strtod consumed at least one character and stopped exactly at the
// terminating null, so "" and "12abc" both fail while "2.5" and "-1" pass; *out is written even on
// failure, but every caller exits at once in that case.
bool number(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Value-initialised, so sa_flags is 0 and SA_RESTART is not set; a blocking call in progress
  // when SIGINT or SIGTERM arrives can return early with EINTR rather than hiding the stop
  // request.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  platform::ThermalSourceOptions options;
  // The fifo and script-directory defaults are filled in before parsing so that a later --fifo or
  // --script-dir simply overwrites them.
  options.fifo = platform::thermalFifo();
  std::string scenePath;
  std::string scriptDir = platform::scriptDir();
  // Sentinels meaning "not given": xoff and yoff at -1e9, corridor at -1 and epoch at -1e18; the
  // checks after parsing compare against these, so any realistic command-line value replaces the
  // camera.conf or clock default.
  double xoff = -1e9, yoff = -1e9, corridor = -1, epoch = -1e18, background = 22.0, seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Reads the following argument as a number into out and moves i past it; a missing or
    // non-numeric value prints the option, the usage text and exits with status 2, so later code
    // never sees a half-parsed option.
    auto value = [&](double* out) {
      if (i + 1 >= argc || !number(argv[i + 1], out)) {
        std::fprintf(stderr, "%s needs a number\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      ++i;
    };
    auto text = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    // Scratch value for the integer options, which are parsed as double and then cast, e.g.
    // "--frames 2.9" becomes 2 because the conversion truncates toward zero.
    double n = 0;
    if (arg == "--fifo") {
      options.fifo = text();
    } else if (arg == "--scene") {
      scenePath = text();
    } else if (arg == "--fps") {
      value(&options.fps);
    } else if (arg == "--frames") {
      value(&n);
      // A negative count such as the default -1 keeps the run-until-stopped meaning.
      options.frames = static_cast<long>(n);
    } else if (arg == "--script-dir") {
      scriptDir = text();
    } else if (arg == "--xoff") {
      value(&xoff);
    } else if (arg == "--yoff") {
      value(&yoff);
    } else if (arg == "--corridor") {
      value(&corridor);
    } else if (arg == "--epoch") {
      value(&epoch);
    } else if (arg == "--background") {
      value(&background);
    } else if (arg == "--fault") {
      const std::string fault = text();
      if (fault == "short") {
        options.fault = platform::ThermalSourceOptions::Fault::kShort;
      } else if (fault == "stall") {
        options.fault = platform::ThermalSourceOptions::Fault::kStall;
      } else if (fault == "reopen") {
        options.fault = platform::ThermalSourceOptions::Fault::kReopen;
      } else {
        std::fprintf(stderr, "unknown fault %s\n%s", fault.c_str(), kUsage);
        return 2;
      }
    } else if (arg == "--fault-every") {
      value(&n);
      options.faultEvery = static_cast<int>(n);
    } else if (arg == "--short-bytes") {
      value(&n);
      // Negative input is clamped to 0 before the cast, since converting a negative double to
      // size_t has undefined behaviour.
      options.shortBytes = static_cast<size_t>(n < 0 ? 0 : n);
    } else if (arg == "--stall-seconds") {
      value(&options.stallSeconds);
    } else if (arg == "--seed") {
      value(&seed);
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // camera.conf gives the base values; each window setting is replaced only when its sentinel was
  // overwritten. For corridor, any value of 0 or more counts as given and only exactly 1 turns it
  // on, so "--corridor 2" switches corridor mode off.
  platform::CameraConfig camera = platform::readCameraConfig(scriptDir);
  if (xoff > -1e9) camera.xoff = static_cast<int>(xoff);
  if (yoff > -1e9) camera.yoff = static_cast<int>(yoff);
  if (corridor >= 0) camera.corridor = corridor == 1;

  std::shared_ptr<platform::Scene> scene;
  try {
    // Without --scene, an item-less scene is parsed from inline JSON carrying the --background
    // temperature (std::to_string turns the default 22 into "22.000000"), with "." as the second
    // argument to Scene::parse.
    if (scenePath.empty()) {
      scene = std::make_shared<platform::Scene>(platform::Scene::parse(
          "{\"items\": [], \"background_temperature\": " + std::to_string(background) + "}", "."));
    } else {
      scene = std::make_shared<platform::Scene>(platform::Scene::load(scenePath));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thermal source: %s\n", e.what());
    return 2;
  }
  // An explicit --epoch wins; otherwise the clock comes from SceneClock::fromEnvironment.
  const platform::SceneClock clock =
      epoch > -1e18 ? platform::SceneClock(epoch) : platform::SceneClock::fromEnvironment();

  try {
    // The frame source is built once here and then called by runThermalSource with each frame
    // number; a throw from building it or from the run is reported with status 2.
    const auto frames = platform::sceneThermalFrames(scene, clock, camera, static_cast<unsigned>(seed));
    return platform::runThermalSource(options, frames, stopRequested);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thermal source: %s\n", e.what());
    return 2;
  }
}
