// The simulated thermal-capture process: writes one thermal frame into the named pipe per
// reader visit, synthesised from a scene, with the faults a real capture process shows.
#ifndef PELLUCOR_PLATFORM_THERMAL_SOURCE_H_
#define PELLUCOR_PLATFORM_THERMAL_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "camera_config.h"
#include "scene.h"
#include "thermal_frame.h"

namespace platform {

struct ThermalSourceOptions {
  enum class Fault {
    kNone,
    kShort,   // write only `shortBytes` of the frame, then close the pipe
    kStall,   // open the pipe, then wait `stallSeconds` before writing
    kReopen,  // open the pipe and close it again without writing, then wait `stallSeconds`
  };
  std::string fifo;  // created when missing
  double fps = 9.0;
  long frames = -1;  // stop after this many frames; -1: until stopped
  Fault fault = Fault::kNone;
  int faultEvery = 1;  // frames 1, 2, ... ; a frame whose number divides by this is faulty
  size_t shortBytes = kThermalFrameBytes / 2;
  double stallSeconds = 2.0;
  bool verbose = false;  // one line per frame on standard output
};

// Frame number (from 1) -> the frame to write.
using ThermalFrameSource = std::function<ThermalFrame(long)>;

// Frames of `scene` on `clock`, seen through `camera`; `seed` drives the noise.
ThermalFrameSource sceneThermalFrames(std::shared_ptr<const Scene> scene, SceneClock clock,
                                      CameraConfig camera, unsigned seed);

// Runs until `stop` is set or the frame count is reached. Returns 0, or 1 with a message on
// standard error when the pipe cannot be made or opened. Ignores SIGPIPE for the process.
int runThermalSource(const ThermalSourceOptions& options, const ThermalFrameSource& frames,
                     const std::atomic<bool>& stop);

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_THERMAL_SOURCE_H_
