// Whole thermal frames from the thermal-capture process's named pipe, opened, read and closed
// for every frame. A missing pipe, a pipe without a writer and a stalled writer are waited
// for in short steps, so that a stop request ends the wait. An outage is logged once when it
// begins and once when whole frames have come steadily again.
#ifndef PELLUCOR_APP_THERMAL_PIPE_H_
#define PELLUCOR_APP_THERMAL_PIPE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

class ThermalPipe {
 public:
  // `run` going false ends any wait.
  ThermalPipe(std::string path, std::size_t frameBytes, const std::atomic<bool>& run,
              const std::shared_ptr<spdlog::logger>& logger);

  // Waits for the next frame and copies it into `frame` (`frameBytes` long) only when it
  // arrived whole. False, with `frame` untouched, when the writer closed its end before the
  // frame was complete or a stop was requested.
  bool readFrame(void* frame);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Visit { WHOLE, SHORT, NOTHING, STOPPED };

  // -1 (logged as an outage) while the pipe cannot be opened as a named pipe.
  int openPipe();
  // One open pipe until a whole frame, the writer's end, a replaced pipe or a stop.
  Visit visit(int fd, Clock::time_point waitStart, std::size_t& received);
  // Whether the path still names the pipe that `fd` reads; a restarted thermal process may
  // have made a new one there.
  bool stillNamed(int fd) const;
  // An outage once the current wait has lasted too long without a whole frame.
  void noteQuiet(Clock::time_point waitStart, std::size_t received);
  void noteWholeFrame();
  // Logs the outage unless one is logged already; either way, it is not over yet.
  void beginOutage(const std::string& why);

  std::string path;
  std::vector<uint8_t> incoming;
  const std::atomic<bool>& run;
  std::shared_ptr<spdlog::logger> logger;
  bool inOutage = false;
  // The first whole frame since the outage's last failure.
  std::optional<Clock::time_point> wholeSince;
};

#endif  // PELLUCOR_APP_THERMAL_PIPE_H_
