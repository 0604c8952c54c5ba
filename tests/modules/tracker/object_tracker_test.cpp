#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tracker/object_tracker.h"

namespace Pellucor {
namespace {

TEST(ObjectTracker, SmoothsWithThePredictionCountedTwice) {
  ObjectTracker tracker(1, 0.5f, 0.1f);
  const Point<float> first = tracker.UpdateAndPredict(0, {10.0f, 10.0f});
  EXPECT_EQ(first.x, 10.0f);
  EXPECT_EQ(first.y, 10.0f);
  const Point<float> second = tracker.UpdateAndPredict(0, {12.0f, 10.0f});
  EXPECT_FLOAT_EQ(second.x, 11.0f);
  EXPECT_FLOAT_EQ(second.y, 10.0f);
  const Point<float> third = tracker.UpdateAndPredict(0, {14.0f, 10.0f});
  EXPECT_FLOAT_EQ(third.x, 12.8f);
  EXPECT_FLOAT_EQ(third.y, 10.0f);
  EXPECT_FLOAT_EQ(tracker.velocity(0).x, 0.48f);
  EXPECT_EQ(tracker.velocity(0).y, 0.0f);
}

TEST(ObjectTracker, ConstantMeasurementStaysPut) {
  ObjectTracker tracker(2, 0.7f, 0.3f);
  for (int i = 0; i < 5; ++i) {
    const Point<float> p = tracker.UpdateAndPredict(1, {3.25f, -7.5f});
    EXPECT_EQ(p.x, 3.25f);
    EXPECT_EQ(p.y, -7.5f);
  }
}

TEST(ObjectTracker, SlotsAreIndependent) {
  ObjectTracker tracker(3, 0.5f, 0.1f);
  tracker.UpdateAndPredict(0, {1.0f, 2.0f});
  tracker.UpdateAndPredict(2, {50.0f, 60.0f});
  tracker.UpdateAndPredict(2, {54.0f, 60.0f});
  EXPECT_TRUE(tracker.isSeen(0));
  EXPECT_FALSE(tracker.isSeen(1));
  EXPECT_EQ(tracker.position(0).x, 1.0f);
  EXPECT_EQ(tracker.position(0).y, 2.0f);
  EXPECT_EQ(tracker.velocity(0).x, 0.0f);
  EXPECT_EQ(tracker.position(1).x, 0.0f);
  // The first measurement of a slot is taken as it is, whatever other slots did.
  const Point<float> p = tracker.UpdateAndPredict(1, {-4.0f, 9.0f});
  EXPECT_EQ(p.x, -4.0f);
  EXPECT_FLOAT_EQ(tracker.position(2).x, 52.0f);
  EXPECT_FLOAT_EQ(tracker.velocity(2).x, 0.4f);
}

TEST(ObjectTracker, SlotOutsideTheListThrows) {
  ObjectTracker tracker(2, 0.5f, 0.1f);
  EXPECT_THROW(tracker.UpdateAndPredict(2, {0.0f, 0.0f}), std::out_of_range);
  EXPECT_THROW(tracker.UpdateAndPredict(-1, {0.0f, 0.0f}), std::out_of_range);
  EXPECT_THROW(ObjectTracker(0, 0.5f, 0.1f).UpdateAndPredict(0, {0.0f, 0.0f}), std::out_of_range);
  EXPECT_FALSE(tracker.isSeen(0));
}

// The update, one rounding per operation; volatile keeps this file's compiler from fusing.
Point<float> separatelyRounded(Point<float>& position, Point<float>& velocity, Point<float> measured,
                               float alpha, float beta) {
  const auto step = [&](float& pos, float& vel, float m) {
    volatile float predicted = pos + vel;
    volatile float d = m - predicted;
    volatile float gained = alpha * d;
    volatile float moved = vel + gained;
    pos = predicted + moved;
    volatile float velocityGain = beta * d;
    vel = vel + velocityGain;
  };
  step(position.x, velocity.x, measured.x);
  step(position.y, velocity.y, measured.y);
  return position;
}

TEST(ObjectTracker, EveryOperationRoundsOnItsOwn) {
  const float alpha = 0.3f;
  const float beta = 0.07f;
  ObjectTracker tracker(1, alpha, beta);
  Point<float> position{}, velocity{};
  int fusedWouldDiffer = 0;
  for (int i = 0; i < 400; ++i) {
    // Small values near 0: a fused rounding would show in the position's last bits.
    const float m = static_cast<float>(3.0 * std::sin(i * 0.7));
    const Point<float> measured{m, 0.5f - m};
    if (i == 0) {
      tracker.UpdateAndPredict(0, measured);
      position = measured;
      continue;
    }
    const Point<float> predicted{position.x + velocity.x, position.y + velocity.y};
    const float d = measured.x - predicted.x;
    // What a fused multiply-add would make of the position's correction, against the
    // separate roundings; volatile keeps the compiler from fusing the latter too (AArch64's
    // does by default, and the check would then compare the fused result with itself).
    volatile float gained = alpha * d;
    if (predicted.x + std::fma(alpha, d, velocity.x) != predicted.x + (velocity.x + gained)) {
      ++fusedWouldDiffer;
    }
    const Point<float> expected = separatelyRounded(position, velocity, measured, alpha, beta);
    const Point<float> got = tracker.UpdateAndPredict(0, measured);
    ASSERT_EQ(got.x, expected.x) << "update " << i;
    ASSERT_EQ(got.y, expected.y) << "update " << i;
  }
  EXPECT_GT(fusedWouldDiffer, 0) << "the sequence never tells fused from separate rounding";
}

// On targets whose compilers fuse by default (AArch64, or x86 with FMA enabled) only the
// flag keeps the results above; check that the build gives it to the tracker's file.
TEST(ObjectTracker, TrackerSourceIsCompiledWithoutContraction) {
  std::ifstream in(std::string(PELLUCOR_BINARY_DIR) + "/compile_commands.json");
  ASSERT_TRUE(in) << "compile_commands.json";
  const nlohmann::json commands = nlohmann::json::parse(in);
  bool found = false;
  for (const auto& entry : commands) {
    const std::string file = entry.value("file", "");
    if (file.find("modules/tracker/object_tracker.cpp") == std::string::npos) continue;
    found = true;
    const std::string command =
        entry.contains("command") ? entry["command"].get<std::string>() : entry["arguments"].dump();
    EXPECT_NE(command.find("-ffp-contract=off"), std::string::npos) << command;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace Pellucor
