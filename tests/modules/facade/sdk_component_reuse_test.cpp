// Each facade operation that needs a component creates it in its instance's slot on the
// first call and reaches that same component on every later call.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facade/sdk_impl.h"
#include "qz_sdk.h"
#include "sdk_impl_view.h"
#include "test_files.h"
#include "working_dir.h"

namespace Pellucor {
namespace {

// Each case names an operation for the trace, runs it once on a live SDK with the detected face,
// and reads the pointer held in the Impl slot that operation should fill; comparing pointers tells
// a reused component from a new one.
struct Case {
  const char* operation;
  std::function<void(SDK&, const FaceBoxAndLandmarks&)> call;
  std::function<const void*(const SDK::Impl&)> slot;
};

TEST(SdkComponentReuse, TwoCallsOfAnOperationReachTheSameComponent) {
  InTestDir workingDir;  // the pose operations write their images here
  const cv::Mat portrait = rgbImage(PELLUCOR_TESTDATA_DIR "/images/cc0face_001.jpg");
  ASSERT_FALSE(portrait.empty());
  ConfigurationOptions options;
  options.modelsPath = PELLUCOR_MODEL_OUTPUT_DIR;
  // The one person box handed to estimatePose, which is expected to return one pose of 17
  // landmarks for it.
  const BoundingBox person{PERSON, 0.9f, {10.0f, 10.0f}, 100.0f, 200.0f};

  const Case cases[] = {
      {"getFaceLandmarks",
       [](SDK& sdk, const FaceBoxAndLandmarks& face) {
         std::vector<Point<int>> points;
         EXPECT_EQ(sdk.getFaceLandmarks(face, points), SUCCESS);
       },
       [](const SDK::Impl& impl) -> const void* { return impl.faceLandmark.get(); }},
      {"detectBlink",
       [](SDK& sdk, const FaceBoxAndLandmarks&) {
         float b = 0, a = 0;
         EXPECT_EQ(sdk.detectBlink(b, a), SUCCESS);
       },
       [](const SDK::Impl& impl) -> const void* { return impl.liveness.get(); }},
      {"detectSpoof",
       [](SDK& sdk, const FaceBoxAndLandmarks&) {
         SpoofLabel label;
         float score = 0;
         EXPECT_EQ(sdk.detectSpoof(label, score, 0.5f), SUCCESS);
       },
       [](const SDK::Impl& impl) -> const void* { return impl.spoof.get(); }},
      {"detectObjects",
       [](SDK& sdk, const FaceBoxAndLandmarks&) {
         std::vector<BoundingBox> boxes;
         sdk.detectObjects(boxes);
       },
       [](const SDK::Impl& impl) -> const void* { return impl.objectDetector.get(); }},
      {"getObjectLabelString",
       [](SDK& sdk, const FaceBoxAndLandmarks&) { EXPECT_EQ(sdk.getObjectLabelString(PERSON), "person"); },
       [](const SDK::Impl& impl) -> const void* { return impl.objectDetector.get(); }},
      {"estimatePose",
       [&person](SDK& sdk, const FaceBoxAndLandmarks&) {
         std::vector<std::vector<Landmark>> poses;
         sdk.estimatePose({person}, poses);
         ASSERT_EQ(poses.size(), 1u);
         EXPECT_EQ(poses[0].size(), 17u);
       },
       [](const SDK::Impl& impl) -> const void* { return impl.poseEstimator.get(); }},
      {"drawPose", [](SDK& sdk, const FaceBoxAndLandmarks&) { sdk.drawPose("posed", {}); },
       [](const SDK::Impl& impl) -> const void* { return impl.poseEstimator.get(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // A new SDK for each case keeps components made by earlier cases out of the slot before the
    // empty-slot check below.
    SDK sdk(options);
    ASSERT_EQ(sdk.setImage(portrait.data, static_cast<std::uint16_t>(portrait.cols),
                           static_cast<std::uint16_t>(portrait.rows), RGB, 0),
              SUCCESS);
    FaceBoxAndLandmarks face;
    bool found = false;
    // Detection runs before the slot is first read, so it must not fill any of these slots itself,
    // or the empty-slot check fails.
    ASSERT_EQ(sdk.detectLargestFace(face, found), SUCCESS);
    ASSERT_TRUE(found);

    const SDK::Impl& impl = implOf(sdk);
    EXPECT_EQ(c.slot(impl), nullptr) << "made before the operation needed it";
    // Two calls in a row: the first must create the component, the second must find it in place.
    c.call(sdk, face);
    const void* first = c.slot(impl);
    EXPECT_NE(first, nullptr) << "the first call left its slot empty";
    c.call(sdk, face);
    // The same pointer after the second call means the component from the first call was kept
    // rather than made again.
    EXPECT_EQ(c.slot(impl), first);
  }
}

}  // namespace
}  // namespace Pellucor
