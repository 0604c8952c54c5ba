#include "thermalPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace {

// Every wait is cut into steps this long: a stop is seen within one step, and a missing pipe
// is looked for ten times a second, which costs nothing measurable.
constexpr int kStepMilliseconds = 100;
// A wait this long without a whole frame is an outage even when nothing failed (no writer, or
// a writer that stalls).
constexpr auto kQuietLimit = std::chrono::seconds(5);
// An outage is over once whole frames have come this long without a failure between them,
// so that a writer that fails every few frames is logged once and not at every frame.
constexpr auto kSteadyLimit = std::chrono::seconds(2);

}  // namespace

ThermalPipe::ThermalPipe(std::string path, std::size_t frameBytes, const std::atomic<bool>& run,
                         const std::shared_ptr<spdlog::logger>& logger)
    : path(std::move(path)), incoming(frameBytes), run(run), logger(logger) {}

bool ThermalPipe::readFrame(void* frame) {
  const Clock::time_point waitStart = Clock::now();
  while (run.load()) {
    const int fd = openPipe();
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStepMilliseconds));
      continue;
    }
    std::size_t received = 0;
    const Visit result = visit(fd, waitStart, received);
    ::close(fd);
    switch (result) {
      case Visit::WHOLE:
        std::memcpy(frame, incoming.data(), incoming.size());
        noteWholeFrame();
        return true;
      case Visit::SHORT:
        beginOutage("a frame from " + path + " ended after " + std::to_string(received) + " of " +
                    std::to_string(incoming.size()) + " bytes and was discarded");
        return false;
      case Visit::NOTHING:
        // The writer left without sending, or the path names a new pipe: open it again. The
        // next open finds no writer and waits for one, so this never spins.
        noteQuiet(waitStart, 0);
        continue;
      case Visit::STOPPED:
        return false;
    }
  }
  return false;
}

int ThermalPipe::openPipe() {
  // Non-blocking, so that the open returns without a writer; the read side then waits in
  // poll, which a stop and a replaced pipe can cut short.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      beginOutage(path + " does not exist; waiting for it");
    } else if (errno != EINTR) {
      beginOutage("cannot open " + path + ": " + std::strerror(errno));
    }
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    ::close(fd);
    beginOutage(path + " is not a named pipe");
    return -1;
  }
  return fd;
}

// A reader that opened without a writer sees neither data nor a hang-up until a writer has
// come (Linux keeps the hang-up back until then), so poll waits for the writer as well as for
// its data; a read that returns 0 after poll means the writer closed its end.
ThermalPipe::Visit ThermalPipe::visit(int fd, Clock::time_point waitStart, std::size_t& received) {
  received = 0;
  while (run.load()) {
    pollfd ready{fd, POLLIN, 0};
    const int events = ::poll(&ready, 1, kStepMilliseconds);
    if (events < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kStepMilliseconds));
      continue;
    }
    if (events == 0) {
      if (!stillNamed(fd)) return Visit::NOTHING;
      noteQuiet(waitStart, received);
      continue;
    }
    const ssize_t n = ::read(fd, incoming.data() + received, incoming.size() - received);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      if (received == incoming.size()) return Visit::WHOLE;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      // Pipes do not fail reads; should one, it must not turn into a spin.
      beginOutage("cannot read " + path + ": " + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(kStepMilliseconds));
    }
    return received == 0 ? Visit::NOTHING : Visit::SHORT;
  }
  return Visit::STOPPED;
}

bool ThermalPipe::stillNamed(int fd) const {
  struct stat named {};
  struct stat opened {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

void ThermalPipe::noteQuiet(Clock::time_point waitStart, std::size_t received) {
  if (Clock::now() - waitStart < kQuietLimit) return;
  beginOutage("none from " + path + " for " + std::to_string(kQuietLimit.count()) + " s (" +
              std::to_string(received) + " bytes of a frame so far); waiting");
}

void ThermalPipe::noteWholeFrame() {
  if (!inOutage) return;
  const Clock::time_point now = Clock::now();
  if (!wholeSince) {
    wholeSince = now;
  } else if (now - *wholeSince >= kSteadyLimit) {
    logger->info("Thermal frames from " + path + " resumed");
    inOutage = false;
    wholeSince.reset();
  }
}

void ThermalPipe::beginOutage(const std::string& why) {
  wholeSince.reset();
  if (inOutage) return;
  inOutage = true;
  logger->warn("No thermal frames: {}", why);
}
