#include "thermal_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "scene_player.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps up to `seconds`, waking early when `stop` is set.
void pause(double seconds, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!stop.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool makeFifo(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISFIFO(info.st_mode)) return true;
    std::fprintf(stderr, "thermal source: %s exists and is not a named pipe\n", path.c_str());
    return false;
  }
  if (::mkfifo(path.c_str(), 0666) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "thermal source: mkfifo %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Opens the pipe for writing, waiting for a reader; -1 when stopped.
int openForWriting(const std::string& path, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // Non-blocking open fails with ENXIO until a reader has the pipe open; polling keeps
    // the wait interruptible by `stop` on every thread.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO && errno != EINTR) {
      std::fprintf(stderr, "thermal source: open %s: %s\n", path.c_str(), std::strerror(errno));
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

void writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away (EPIPE): this frame is lost, as on the camera
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Waits until a reader has the pipe open and has taken everything written before, so that
// the pipe never holds more than one frame and every read of 38400 bytes gets one whole
// frame. False when stopped.
bool awaitTurn(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, 0, 0};
    const bool noReader = ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
    int pending = 0;
    if (!noReader && ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits until what was written has been read (or nobody will read it).
void awaitDrained(int fd, const std::atomic<bool>& stop) {
  int pending = 1;
  while (!stop.load() && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace

ThermalFrameSource sceneThermalFrames(std::shared_ptr<const Scene> scene, SceneClock clock,
                                      CameraConfig camera, unsigned seed) {
  auto player = std::make_shared<ScenePlayer>(*scene);
  auto random = std::make_shared<std::mt19937>(seed);
  return [player, random, clock, camera](long) {
    const std::vector<FaceTruth> faces = player->facesAt(clock.now(), camera.corridor);
    return synthesizeThermalFrame(faces, player->scene().backgroundTemperature(), player->scene().noise(),
                                  camera, *random);
  };
}

int runThermalSource(const ThermalSourceOptions& options, const ThermalFrameSource& frames,
                     const std::atomic<bool>& stop) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!makeFifo(options.fifo)) return 1;
  // The write end stays open between frames: a frame written while the reader is between two
  // visits stays in the pipe for its next visit, and the reader's open never waits. Only the
  // faults close it: a short frame ends with the close, the reopen fault is a visit without
  // data.
  int fd = -1;
  const auto period = std::chrono::duration<double>(options.fps > 0 ? 1.0 / options.fps : 0.0);
  auto next = Clock::now();
  for (long number = 1; !stop.load() && (options.frames < 0 || number <= options.frames); ++number) {
    std::this_thread::sleep_until(next);
    next = Clock::now() + std::chrono::duration_cast<Clock::duration>(period);
    if (fd < 0) {
      fd = openForWriting(options.fifo, stop);
      if (fd == -2) return 1;
      if (fd < 0) break;
    }
    if (!awaitTurn(fd, stop)) break;
    const bool faulty = options.fault != ThermalSourceOptions::Fault::kNone && options.faultEvery > 0 &&
                        number % options.faultEvery == 0;
    const std::vector<uint8_t> bytes = thermalBytes(frames(number));
    size_t size = bytes.size();
    const char* what = "frame";
    if (faulty && options.fault == ThermalSourceOptions::Fault::kStall) {
      what = "stalled frame";
      pause(options.stallSeconds, stop);
    } else if (faulty && options.fault == ThermalSourceOptions::Fault::kShort) {
      what = "short frame";
      size = std::min(size, options.shortBytes);
    } else if (faulty && options.fault == ThermalSourceOptions::Fault::kReopen) {
      ::close(fd);
      fd = -1;
      if (options.verbose) {
        std::printf("%ld closed without a frame\n", number);
        std::fflush(stdout);
      }
      pause(options.stallSeconds, stop);
      continue;
    }
    writeAll(fd, bytes.data(), size);
    if (size < bytes.size()) {
      // Only the writer's end marks where a short frame ends; kept open, the next frame's
      // bytes would simply complete it.
      ::close(fd);
      fd = -1;
    }
    if (options.verbose) {
      std::printf("%ld %s, %zu bytes\n", number, what, size);
      std::fflush(stdout);
    }
  }
  if (fd >= 0) {
    awaitDrained(fd, stop);
    ::close(fd);
  }
  return 0;
}

}  // namespace platform
