/*
 * Checks the SDK's plain value types: the ten defaults of ConfigurationOptions and that a copy
 * carries every changed field, the fixed numbers and 4-byte width of the enumerations, zeroed
 * value-initialised records, and that assigning a face record replaces its landmark list whole.
 * Each test builds its values directly, with no models, images or files.
 */
#include "qz_sdk.h"

#include <vector>

#include <gtest/gtest.h>

namespace Pellucor {
namespace {

// Each field's default is checked on its own, so a changed default fails on exactly that field.
TEST(ConfigurationOptions, DefaultsAndCopyKeepAllTenFields) {
  const ConfigurationOptions d;
  EXPECT_EQ(d.recognitionModel, LITE);
  EXPECT_EQ(d.objectDetectorModel, 0);
  EXPECT_EQ(d.smallestFaceHeight, 20);
  EXPECT_EQ(d.faceDetectionMode, VERSATILE);
  EXPECT_EQ(d.faceDetectionFilter, BALANCED);
  EXPECT_EQ(d.databaseManagementSystem, SQLITE);
  EXPECT_EQ(d.modelsPath, "./");
  EXPECT_FALSE(d.matchSpeedOpt);
  EXPECT_FALSE(d.useGpu);
  EXPECT_EQ(d.deviceIndex, 0);

  // Every field is set away from its default (smallestFaceHeight even to -1), so a copy that
  // dropped any one of them would show the default and fail.
  ConfigurationOptions changed;
  changed.recognitionModel = QZV4;
  changed.objectDetectorModel = 1;
  changed.smallestFaceHeight = -1;
  changed.faceDetectionMode = ROBUST;
  changed.faceDetectionFilter = UNFILTERED;
  changed.databaseManagementSystem = MEMORY_ONLY;
  changed.modelsPath = "/models";
  changed.matchSpeedOpt = true;
  changed.useGpu = true;
  changed.deviceIndex = 3;
  const ConfigurationOptions copy = changed;
  EXPECT_EQ(copy.recognitionModel, QZV4);
  EXPECT_EQ(copy.objectDetectorModel, 1);
  EXPECT_EQ(copy.smallestFaceHeight, -1);
  EXPECT_EQ(copy.faceDetectionMode, ROBUST);
  EXPECT_EQ(copy.faceDetectionFilter, UNFILTERED);
  EXPECT_EQ(copy.databaseManagementSystem, MEMORY_ONLY);
  EXPECT_EQ(copy.modelsPath, "/models");
  EXPECT_TRUE(copy.matchSpeedOpt);
  EXPECT_TRUE(copy.useGpu);
  EXPECT_EQ(copy.deviceIndex, 3);
}

TEST(Enumerations, HaveTheirFixedValuesAndWidth) {
  // The width is checked at compile time, so a build where any of these enumerations is not 4
  // bytes fails before any test runs.
  static_assert(sizeof(ErrorCode) == 4 && sizeof(ObjectLabel) == 4 && sizeof(ColorCode) == 4);
  // The table holds int pairs, so each enumerator has to convert to int implicitly; each pair is
  // checked on its own by the loop below, and the gaps in ErrorCode (1 and 4) are left unchecked.
  const std::vector<std::pair<int, int>> values = {{LITE, 0},
                                                   {QZV4, 1},
                                                   {ROBUST, 0},
                                                   {VERSATILE, 1},
                                                   {HIGH_RECALL, 0},
                                                   {HIGH_PRECISION, 1},
                                                   {BALANCED, 2},
                                                   {UNFILTERED, 3},
                                                   {SQLITE, 0},
                                                   {POSTGRESQL, 1},
                                                   {MEMORY_ONLY, 2},
                                                   {BGR, 0},
                                                   {RGB, 1},
                                                   {BGRA, 2},
                                                   {RGBA, 3},
                                                   {GRAY, 4},
                                                   {YUV_I420, 5},
                                                   {YUV_NV12, 6},
                                                   {SUCCESS, 0},
                                                   {IMAGE_READ_FAILED, 2},
                                                   {UNSUPPORTED_COLOR_CODE, 3},
                                                   {NO_FACE_FOUND, 5},
                                                   {OPERATION_FAILED, 6},
                                                   {COLLECTION_LOAD_FAILED, 7},
                                                   {DATABASE_CONNECTION_FAILED, 8},
                                                   {ENROLLMENT_FAILED, 9},
                                                   {MASK, 0},
                                                   {NO_MASK, 1},
                                                   {GLASSES, 0},
                                                   {NO_GLASSES, 1},
                                                   {LIVE, 0},
                                                   {SPOOF, 1},
                                                   {BACKGROUND, 0},
                                                   {DININGTABLE, 11},
                                                   {PERSON, 15},
                                                   {TVMONITOR, 20}};
  for (const auto& [actual, expected] : values) EXPECT_EQ(actual, expected);
}

TEST(Records, ValueInitialisedNumbersAreZero) {
  // Growing a vector value-initialises the new elements, so the second of the two must hold zero
  // scores and an empty identity.
  std::vector<Candidate> grown(2);
  EXPECT_EQ(grown[1].similarity, 0.0f);
  EXPECT_EQ(grown[1].matchProbability, 0.0f);
  EXPECT_TRUE(grown[1].identity.empty());
  // The empty braces value-initialise the point, so both coordinates must read as 0.
  const Point<int> p{};
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  // A default-constructed Faceprint must start with no features, empty strings, and matchSpeedOpt
  // off in its model options.
  const Faceprint f;
  EXPECT_TRUE(f.featureVector.empty());
  EXPECT_TRUE(f.sdkVersion.empty() && f.modelName.empty());
  EXPECT_FALSE(f.modelOptions.matchSpeedOpt);
}

TEST(Records, FaceAssignmentTakesTheSourceLandmarkCount) {
  FaceBoxAndLandmarks source{};
  source.landmarks = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  source.score = 0.9f;
  FaceBoxAndLandmarks target{};
  // The target starts with 2 landmarks and the source has 5: after assignment the target must hold
  // 5, not keep its own 2 or get only the first 2 of the source's.
  target.landmarks = {{0, 0}, {0, 0}};
  target = source;
  // ASSERT stops the test here, so landmarks[4] below is only read when the list has 5 entries.
  ASSERT_EQ(target.landmarks.size(), 5u);
  EXPECT_EQ(target.landmarks[4].x, 9.0f);
  EXPECT_EQ(target.landmarks[4].y, 10.0f);
  EXPECT_EQ(target.score, 0.9f);
}

}  // namespace
}  // namespace Pellucor
