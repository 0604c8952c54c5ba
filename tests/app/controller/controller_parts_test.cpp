// The small pieces of the controller that have exact answers of their own: Base64, the
// start-delay rule and the canvas of a stream number.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "controllerEntry.h"
#include "yvekController.h"

namespace {

std::string encode(const std::string& text) {
  return base64_encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(Base64, MatchesTheStandardTestVectors) {
  // RFC 4648, section 10.
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foob"), "Zm9vYg==");
  EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
}

TEST(Base64, UsesPlusAndSlashAndNoLineBreaks) {
  const std::vector<unsigned char> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high.data(), high.size()), "+/+/");
  const std::vector<unsigned char> bytes(300, 0xFF);
  const std::string text = base64_encode(bytes.data(), bytes.size());
  EXPECT_EQ(text.size(), 400u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

struct SleepCase {
  std::vector<std::string> args;
  int announcements;
};

TEST(SleepBypass, OnlyWholeArgumentsCountAndEachIsAnnounced) {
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
  for (int other : {0, 2, -1, 7}) EXPECT_EQ(YVEKController::streamToCanvasNum(other), 2u);
}

}  // namespace
