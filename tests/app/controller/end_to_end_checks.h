// Checks shared by the end-to-end tests of the screening program.
#ifndef PELLUCOR_TESTS_APP_CONTROLLER_END_TO_END_CHECKS_H_
#define PELLUCOR_TESTS_APP_CONTROLLER_END_TO_END_CHECKS_H_

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "screening_run.h"

namespace end_to_end {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A packet is full only when both flags are the JSON boolean true.
inline bool isFull(const json& p) { return p["face_detected"] == true && p["eyeduct_visible"] == true; }

inline cv::Rect2d boxOf(const json& box) {
  const double l = box["top_left"]["x"], t = box["top_left"]["y"];
  const double r = box["bottom_right"]["x"], b = box["bottom_right"]["y"];
  // Rect2d built from two points takes their minimum and maximum, so swapped corners still give a
  // positive-size box.
  return cv::Rect2d(cv::Point2d(l, t), cv::Point2d(r, b));
}

// Intersection over union: two 10 by 10 boxes offset by 5 in x share 50 of 150, giving one third.
inline double overlap(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  return inter / (a.area() + b.area() - inter);
}

inline std::string routeQueryOutput() {
  // Takes the seventh field of the route to a public address, the value the no-face test expects
  // as camera_id.
  FILE* pipe = popen("ip route get 8.8.8.8 | awk '{print $7}'", "r");
  std::string out;
  char buffer[128];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  // Newlines are stripped; when popen fails the result is empty.
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  return out;
}

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character past each match, so overlapping matches count: "aa" in "aaa"
  // is 2.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Pixels of one saturated overlay colour in `region` of a snapshot (BGR): the colour
// table's blue, green and red come out of the video range as about 240 in their own channel
// and 15 in the others, which photographs hardly ever show.
inline int colourPixels(const cv::Mat& picture, cv::Rect region, int channel) {
  // Clipping the region to the picture keeps at<> inside the image.
  region &= cv::Rect(0, 0, picture.cols, picture.rows);
  int n = 0;
  for (int y = region.y; y < region.y + region.height; ++y)
    for (int x = region.x; x < region.x + region.width; ++x) {
      const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
      // Above 200 in its own channel and at most 50 in both others counts as that colour.
      bool saturated = p[channel] > 200;
      for (int other = 0; other < 3; ++other)
        if (other != channel && p[other] > 50) saturated = false;
      if (saturated) ++n;
    }
  return n;
}
constexpr int kBlue = 0, kGreen = 1, kRed = 2;

// 36.6 C gives 97.88 F.
inline double fahrenheit(double celsius) { return celsius * 1.8 + 32; }

inline std::unique_ptr<ScreeningRun> startRun(ScreeningRun::Options options) {
  auto run = std::make_unique<ScreeningRun>(std::move(options));
  std::string failure;
  // On failure the run is dropped and null returned, so callers follow with ASSERT_TRUE(run).
  if (!run->start(&failure)) {
    ADD_FAILURE() << "the program did not come up:\n" << failure;
    return nullptr;
  }
  return run;
}

inline void expectCleanStop(ScreeningRun& run) {
  int status = 0;
  // The stop must end in exit code 0 and exactly one kill-signal line in the application log.
  ASSERT_TRUE(run.stop(seconds(20), status)) << "no exit after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(count(run.applicationLog(), "Kill signal recieved"), 1u);
}

}  // namespace end_to_end

#endif  // PELLUCOR_TESTS_APP_CONTROLLER_END_TO_END_CHECKS_H_
