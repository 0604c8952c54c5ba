#include "frameGrabber.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <opencv2/imgproc.hpp>

#include "camera_geometry.h"
#include "device_paths.h"
#include "logging.h"

namespace {

constexpr int kScriptLineBytes = 265;

// The script's path as one shell word.
std::string shellWord(const std::string& path) {
  std::string word = "'";
  for (char c : path) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

// Runs the script and hands every key=value line of its output to `onLine`. The key is the
// text before the first "=", the value runs to the next "=", CR or LF; a line missing either
// is skipped. False when the script cannot be started. popen starts a shell even for a
// script that is missing or not executable, and that shell prints nothing usable, which
// would pass for a camera without a thermal offset or corridor mode; so such a script counts
// as not started.
bool readScript(const std::string& script, const std::function<void(const std::string&, long)>& onLine) {
  if (::access(script.c_str(), X_OK) != 0) return false;
  FILE* pipe = popen(shellWord(script).c_str(), "r");
  if (pipe == nullptr) return false;
  char line[kScriptLineBytes];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    char* value = equals + 1;
    value[std::strcspn(value, "=\r\n")] = '\0';
    if (line[0] == '\0' || *value == '\0') continue;
    onLine(line, std::strtol(value, nullptr, 10));
  }
  pclose(pipe);
  return true;
}

}  // namespace

FrameGrabber::FrameGrabber(const std::shared_ptr<spdlog::logger>& logger, unsigned int canvasNumber)
    : canvasNumber(canvasNumber), logger(logger) {
  if (yuvUtil.init() < 0) logAndThrow(logger, "Error initializing YUV Util library");
  prepareBlendBufferDescriptor(grabCanvas);
  readCorridorMode();
  coordinateMapping.emplace(logger, canvasNumber, xoff, yoff, corridor);
}

FrameGrabber::~FrameGrabber() { free(frame); }

void FrameGrabber::prepareBlendBufferDescriptor(unsigned int canvas) {
  const std::string script = platform::scriptDir() + "get_talign.sh";
  long width = 0;
  long height = 0;
  const bool started = readScript(script, [&](const std::string& key, long value) {
    if (key == "stream.xoff") xoff = static_cast<int>(value);
    if (key == "stream.yoff") yoff = static_cast<int>(value);
    if (key == "stream.width") width = value;
    if (key == "stream.height") height = value;
  });
  if (!started) logAndThrow(logger, "Unable to run " + script);

  bufferDescriptor.y_only = false;
  switch (canvas) {
    case 0:
      bufferDescriptor.crop_x = 0;
      bufferDescriptor.crop_y = 0;
      bufferDescriptor.crop_width = platform::kCanvasSizes[0].width;
      bufferDescriptor.crop_height = platform::kCanvasSizes[0].height;
      break;
    case 1:
      bufferDescriptor.crop_x = 0;
      bufferDescriptor.crop_y = 0;
      bufferDescriptor.crop_width = platform::kCanvasSizes[1].width;
      bufferDescriptor.crop_height = platform::kCanvasSizes[1].height;
      break;
    case 2:
      // Without a size from the script the thermal window's own size is taken.
      bufferDescriptor.crop_x = xoff;
      bufferDescriptor.crop_y = yoff;
      bufferDescriptor.crop_width = width > 0 ? static_cast<int>(width) : platform::kCanvasSizes[2].width;
      bufferDescriptor.crop_height = height > 0 ? static_cast<int>(height) : platform::kCanvasSizes[2].height;
      break;
    default:
      logAndThrow(logger, "Unsupported canvas number");
  }
}

void FrameGrabber::readCorridorMode() {
  const std::string script = platform::scriptDir() + "get_iq.sh";
  const bool started = readScript(script, [&](const std::string& key, long value) {
    if (key == "corridor_mode" && static_cast<int32_t>(value) == 1) {
      corridor = true;
      logger->info("Corridor mode is enabled");
    }
  });
  if (!started) logAndThrow(logger, "Unable to run get_iq.sh");
}

bool FrameGrabber::grabFrame() {
  if (yuvUtil.get_buffer_descriptor(static_cast<int>(grabCanvas), &bufferDescriptor) < 0) {
    logger->error("Unable to get buffer descriptor");
    return false;
  }
  // The copy is not bounded by the buffer: a canvas smaller than the window would be read past
  // its end.
  const yuv_bd& bd = bufferDescriptor;
  if (static_cast<int64_t>(bd.crop_x) + bd.crop_width > static_cast<int64_t>(bd.width) ||
      static_cast<int64_t>(bd.crop_y) + bd.crop_height > static_cast<int64_t>(bd.height)) {
    logger->error("Crop window lies outside the buffer of canvas " + std::to_string(grabCanvas));
    return false;
  }
  // A copy not taken since the last grab would be lost here.
  free(frame);
  frame = yuvUtil.get_frame(&bufferDescriptor);
  return frame != nullptr;
}

cv::Mat FrameGrabber::preprocessFrame() {
  if (frame == nullptr) return cv::Mat();
  const int rows = static_cast<int>(static_cast<double>(bufferDescriptor.crop_height) * 1.5);
  const cv::Mat packed(rows, bufferDescriptor.crop_width, CV_8UC1, frame);
  cv::Mat image = packed.clone();
  free(frame);
  frame = nullptr;
  cv::cvtColor(image, image, cv::COLOR_YUV2RGB_NV12);
  if (corridor) cv::rotate(image, image, cv::ROTATE_90_CLOCKWISE);
  return image;
}

void FrameGrabber::printCanvasInfo() {
  for (int canvas = 0; canvas <= 2; ++canvas) {
    yuv_bd descriptor{};
    if (yuvUtil.get_buffer_descriptor(canvas, &descriptor) < 0) {
      logger->warn("Error getting buffer descriptor for canvas: " + std::to_string(canvas));
      continue;
    }
    logger->info("Canvas " + std::to_string(canvas) + ", width: " + std::to_string(descriptor.width) +
                 ", height: " + std::to_string(descriptor.height));
  }
}
