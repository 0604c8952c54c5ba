// The small pieces of the controller that have exact answers of their own: Base64, the
// start-delay rule, the canvas of a stream number, the liveness rule and the temperature line.
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "controllerEntry.h"
#include "faceTemperatureCheck.h"
#include "temperatureText.h"
#include "yvekController.h"

namespace {

// Reinterprets the string's chars as bytes for base64_encode.
std::string encode(const std::string& text) {
  return base64_encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(Base64, MatchesTheStandardTestVectors) {
  // RFC 4648, section 10.
  EXPECT_EQ(encode(""), "");
  // Every three input bytes become four characters; one leftover byte gives two characters and
  // "==", two give three and "=".
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foob"), "Zm9vYg==");
  EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
}

TEST(Base64, UsesPlusAndSlashAndNoLineBreaks) {
  // 0xFB 0xFF 0xBF splits into six-bit groups 62, 63, 62, 63, the two last letters of the standard
  // alphabet.
  const std::vector<unsigned char> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high.data(), high.size()), "+/+/");
  const std::vector<unsigned char> bytes(300, 0xFF);
  const std::string text = base64_encode(bytes.data(), bytes.size());
  // 300 bytes are 100 groups of three, so 400 characters, with no line breaks at any width.
  EXPECT_EQ(text.size(), 400u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

struct SleepCase {
  std::vector<std::string> args;
  int announcements;
};

TEST(SleepBypass, OnlyWholeArgumentsCountAndEachIsAnnounced) {
  // argv[0] is matched like any other argument ({"no_sleep"} gives one line), matches are exact
  // and case-sensitive, and an empty argv announces nothing.
  const std::vector<SleepCase> cases = {
      {{"pellucor_screening"}, 0},
      {{"pellucor_screening", "no_sleep"}, 1},
      {{"pellucor_screening", "no_sleep", "no_sleep"}, 2},
      {{"pellucor_screening", "no_sleep_please"}, 0},
      {{"pellucor_screening", "NO_SLEEP"}, 0},
      {{"no_sleep"}, 1},
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    std::ostringstream out;
    // The return value is true exactly when at least one announcement was written.
    const bool bypassed = announceSleepBypass(static_cast<int>(argv.size()), argv.data(), out);
    std::string expected;
    for (int i = 0; i < c.announcements; ++i) expected += "Bypassing sleep command\n";
    EXPECT_EQ(out.str(), expected) << c.args.size() << " arguments";
    EXPECT_EQ(bypassed, c.announcements > 0);
  }
}

TEST(StreamToCanvas, OneAndThreeHaveTheirOwnCanvasesEverythingElseIsTwo) {
  EXPECT_EQ(YVEKController::streamToCanvasNum(1), 0u);
  EXPECT_EQ(YVEKController::streamToCanvasNum(3), 1u);
  EXPECT_EQ(YVEKController::streamToCanvasNum(6), 2u);
  // Zero, negatives and every number but 1, 3 and 6 share canvas 2.
  for (int other : {0, 2, -1, 7}) EXPECT_EQ(YVEKController::streamToCanvasNum(other), 2u);
}

TEST(FaceTemperatureCheck, LivesStrictlyBetween29And34Point5Celsius) {
  // Both bounds are excluded, NaN is expected to count as live, and the Fahrenheit cases bracket
  // each bound by converting with (F - 32) / 1.8.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float mean;
    bool fahrenheit;
    bool live;
  } cases[] = {
      {29.0f, false, false},
      {std::nextafter(29.0f, 100.0f), false, true},
      {30.0f, false, true},
      {std::nextafter(34.5f, 0.0f), false, true},
      {34.5f, false, false},
      {22.0f, false, false},
      {37.0f, false, false},
      {nan, false, true},
      // Fahrenheit means are brought back to Celsius first: 86.0 F is 30.0 C.
      {86.0f, true, true},
      {84.1f, true, false},  // 28.94 C
      {84.3f, true, true},   // 29.06 C
      {94.0f, true, true},   // 34.44 C
      {94.2f, true, false},  // 34.56 C
      {30.0f, true, false},  // -1.1 C: read as Celsius it would pass
      {nan, true, true},
  };
  for (const auto& c : cases) {
    // The case prints its mean and unit so a failing case can be told apart.
    EXPECT_EQ(faceTemperatureIsLive(c.mean, c.fahrenheit), c.live) << c.mean << (c.fahrenheit ? " F" : " C");
  }
}

TEST(TemperatureText, AverageToOneDecimalAfterTheTextThenTheUnit) {
  EXPECT_EQ(temperatureText("Eye duct temperature", 36.6f, "C"), "Eye duct temperature: 36.6 C");
  EXPECT_EQ(temperatureText("Temp", 98.64f, "F"), "Temp: 98.6 F");
  EXPECT_EQ(temperatureText("T", 100.0f, "F"), "T: 100.0 F");
  // An empty label still gets the ": " separator.
  EXPECT_EQ(temperatureText("", 0.0f, "C"), ": 0.0 C");
  // Widened to double before rounding: 36.55f is 36.5499992..., 36.65f is 36.6500015...
  EXPECT_EQ(temperatureText("T", 36.55f, "C"), "T: 36.5 C");
  EXPECT_EQ(temperatureText("T", 36.65f, "C"), "T: 36.7 C");
  // -0.04 rounds to zero but keeps its minus sign.
  EXPECT_EQ(temperatureText("T", -0.04f, "C"), "T: -0.0 C");
}

}  // namespace
