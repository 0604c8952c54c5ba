/*
 * Tests the facade's construction and its internal helpers: the version text, refusal of a GPU
 * request with nothing printed, one unregistered logger per instance, a private copy of the
 * options, components created only on first use, ComponentSlot's cleanup when construction throws
 * and when a release function is given, and widestFace's choice among detections. Probe counts its
 * constructions and destructions through static fields that each ComponentSlot test resets before
 * use. The slot tests depend on that order: reset the counters, then fill, reset or destroy the
 * slot.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "facade/component_slot.h"
#include "facade/largest_face.h"
#include "facade/sdk_impl.h"
#include "qz_sdk.h"

namespace Pellucor {
namespace {

// The exact text the constructor's exception must carry, compared character for character with
// EXPECT_STREQ.
const char kGpuRefusal[] =
    "SDK has not been built with GPU support. Please download the GPU enabled SDK, or disable "
    "the GPU flag";

TEST(SdkInstance, VersionText) {
  EXPECT_EQ(SDK::getVersion(), "0.8.4071");
  // "0.8", ".", then the build number.
  EXPECT_EQ(SDK::getVersion().size(), 8u);
}

// Both streams are captured before construction, so anything printed while the request is refused
// makes the empty-output checks fail.
TEST(SdkInstance, GpuRequestIsRefusedSilently) {
  ConfigurationOptions options;
  options.useGpu = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    SDK sdk(options);
    // Reached only if the constructor returned instead of throwing.
    ADD_FAILURE() << "construction with useGpu succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kGpuRefusal);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Impl is checked on its own as well, so the refusal does not depend on the facade alone.
  EXPECT_THROW(SDK::Impl{options}, std::runtime_error);
}

TEST(SdkInstance, EachInstanceOwnsAnUnregisteredLoggerOfTheSameName) {
  const ConfigurationOptions options;
  SDK::Impl first(options);
  SDK::Impl second(options);
  ASSERT_TRUE(first.logger && second.logger);
  // The two instances hold distinct logger objects even though the names are equal.
  EXPECT_NE(first.logger, second.logger);
  EXPECT_EQ(first.logger->name(), "Pellucor_SDK_v0.8.4071");
  EXPECT_EQ(second.logger->name(), first.logger->name());
  // A null result means the logger was never added to spdlog's global registry, so equal names in
  // one process do not meet there.
  EXPECT_EQ(spdlog::get(first.logger->name()), nullptr);
  EXPECT_EQ(first.logger->level(), spdlog::level::info);
  // Two facades in one process construct and destroy without trouble.
  SDK a, b;
}

TEST(SdkInstance, KeepsItsOwnCopyOfTheOptions) {
  ConfigurationOptions options;
  options.smallestFaceHeight = 40;
  options.deviceIndex = 3;
  options.modelsPath = "/opt/models";
  SDK::Impl impl(options);
  // Changing the caller's options after construction must not reach the instance, which shows the
  // options were copied.
  options.smallestFaceHeight = 90;
  EXPECT_EQ(impl.options.smallestFaceHeight, 40);
  EXPECT_EQ(impl.options.deviceIndex, 3);
  EXPECT_EQ(impl.options.modelsPath, "/opt/models");
  EXPECT_TRUE(impl.image.empty());
}

TEST(SdkInstance, CreatesTheFaceDetectorOnFirstUseOnly) {
  SDK::Impl impl{ConfigurationOptions()};
  // Every component slot starts empty, so construction alone loads no model.
  EXPECT_TRUE(impl.objectDetector.empty());
  EXPECT_TRUE(impl.poseEstimator.empty());
  EXPECT_TRUE(impl.faceDetector.empty());
  EXPECT_TRUE(impl.faceRecognizer.empty());
  EXPECT_TRUE(impl.agePredictor.empty());
  EXPECT_TRUE(impl.liveness.empty());
  EXPECT_TRUE(impl.spoof.empty());
  EXPECT_TRUE(impl.faceLandmark.empty());
  EXPECT_TRUE(impl.maskDetector.empty());
  EXPECT_TRUE(impl.glassesDetector.empty());

  FaceDetector* detector = impl.getFaceDetector();
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(impl.faceDetector.get(), detector);
  // A second call returns the same pointer without creating a new detector, and the recognizer
  // slot stays untouched.
  EXPECT_EQ(impl.getFaceDetector(), detector);
  EXPECT_TRUE(impl.faceRecognizer.empty());
}

// Counts its constructions and destructions; construction throws while `failNext` is set.
struct Probe {
  static int made, freed;
  static bool failNext;
  Probe() {
    // The flag is cleared before throwing, so only one construction fails and the next one
    // succeeds.
    if (failNext) {
      failNext = false;
      throw std::runtime_error("probe refused");
    }
    ++made;
  }
  ~Probe() { ++freed; }
};
int Probe::made = 0;
int Probe::freed = 0;
bool Probe::failNext = false;

TEST(ComponentSlot, ThrowingConstructionLeavesTheSlotEmptyForTheNextTry) {
  Probe::made = Probe::freed = 0;
  {
    ComponentSlot<Probe> slot;
    Probe::failNext = true;
    // A failed construction must not leave a half-filled slot behind.
    EXPECT_THROW(slot.getOrCreate([] { return new Probe(); }), std::runtime_error);
    EXPECT_TRUE(slot.empty());
    Probe* first = slot.getOrCreate([] { return new Probe(); });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(slot.getOrCreate([] { return new Probe(); }), first);
    // The failed construction never reached ++made, so the count of 1 comes from the single
    // successful fill.
    EXPECT_EQ(Probe::made, 1);
    EXPECT_EQ(Probe::freed, 0);
  }
  // The slot's destructor frees the one Probe it holds.
  EXPECT_EQ(Probe::freed, 1);
}

// Records the values in the order they are released, so the test can check both which values were
// freed and when.
std::vector<int> released;
void releaseTagged(int* value) {
  released.push_back(*value);
  delete value;
}

TEST(ComponentSlot, FreesWithTheFunctionItWasFilledWith) {
  released.clear();
  ComponentSlot<int> empty;
  // reset on a slot that was never filled must not call any release function.
  empty.reset();  // nothing to free
  {
    ComponentSlot<int> slot;
    slot.getOrCreate([] { return new int(42); }, &releaseTagged);
    slot.reset();
    EXPECT_TRUE(slot.empty());
    // A second reset on an emptied slot frees nothing again, so 42 is recorded once.
    slot.reset();
    slot.getOrCreate([] { return new int(7); }, &releaseTagged);
  }
  // The value 7 is freed by the slot's destructor, not by a reset, and it still goes through
  // releaseTagged.
  EXPECT_EQ(released, (std::vector<int>{42, 7}));
}

// Builds a box with a fixed top of 10 and bottom of 50, so boxes differ only in width (right minus
// left) and score.
FaceBoxAndLandmarks faceOf(float left, float right, float score) {
  FaceBoxAndLandmarks face;
  face.topLeft = {left, 10.0f};
  face.bottomRight = {right, 50.0f};
  face.score = score;
  return face;
}

TEST(LargestFace, WidestWinsAndTiesGoToTheHigherScore) {
  // An empty list yields no face rather than a pointer into nothing.
  EXPECT_EQ(widestFace({}), nullptr);
  const std::vector<FaceBoxAndLandmarks> tie = {faceOf(0, 40, 0.9f), faceOf(100, 140, 0.8f)};
  // Both widths are 40, so the higher score, 0.9, decides the tie.
  EXPECT_EQ(widestFace(tie), &tie[0]);
  const std::vector<FaceBoxAndLandmarks> wider = {faceOf(0, 40, 0.9f), faceOf(100, 141, 0.3f),
                                                  faceOf(200, 241, 0.2f)};
  // Width 41 beats 40 despite the lower score, and between the two 41-wide boxes the score 0.3
  // beats 0.2, which picks index 1.
  EXPECT_EQ(widestFace(wider), &wider[1]);
}

}  // namespace
}  // namespace Pellucor
