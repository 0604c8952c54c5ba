/*
 * Checks the facade's Faceprint operations. A template can be built from a 112 x 112 x 3 aligned
 * chip, from a detected face or from the current image's largest face. The tests also cover
 * building several templates at once, JSON conversion, and self-similarity for each recognition
 * model. Two chips are cut once per suite with a shared SDK and reused read-only; tests needing
 * another configuration build their own SDK. Failure cases start from stalePrint so any write to
 * the output shows.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz_sdk.h"

namespace {

using Pellucor::Faceprint;
using Pellucor::SDK;

using Chip = std::array<std::uint8_t, 112 * 112 * 3>;

const std::string kImages = std::string(PELLUCOR_TESTDATA_DIR) + "/images/";

// The sum is accumulated in double; a template is expected to have length 1 within 1e-4.
double euclideanLength(const std::vector<float>& values) {
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * v;
  return std::sqrt(sum);
}

// The widest face of an image and its aligned chip, as the screening loop cuts them.
struct FaceFixture {
  Pellucor::FaceBoxAndLandmarks face{};
  Chip chip{};
};

// This uses EXPECT rather than ASSERT because the function returns a value: a failure is reported
// and the fixture is still returned. The chip needs 112 x 112 x 3 bytes.
FaceFixture cutFace(SDK& sdk, const std::string& file) {
  FaceFixture fixture;
  EXPECT_EQ(sdk.setImage(kImages + file), Pellucor::SUCCESS) << file;
  bool found = false;
  sdk.detectLargestFace(fixture.face, found);
  EXPECT_TRUE(found) << file;
  EXPECT_EQ(sdk.extractAlignedFace(fixture.face, fixture.chip.data(), 0, 0, 0, 0, 1.0f), Pellucor::SUCCESS);
  return fixture;
}

// Cutting chips needs detection and alignment; done once for the whole suite.
class TemplateOperationsTest : public ::testing::Test {
 protected:
  // imaging must exist before cutFace uses it; teardown deletes in reverse order.
  static void SetUpTestSuite() {
    imaging = new SDK();
    hopper = new FaceFixture(cutFace(*imaging, "grace_hopper.jpg"));
    other = new FaceFixture(cutFace(*imaging, "obama_speech.jpg"));
  }
  static void TearDownTestSuite() {
    delete other;
    delete hopper;
    delete imaging;
  }
  static SDK* imaging;
  static FaceFixture* hopper;
  static FaceFixture* other;
};

SDK* TemplateOperationsTest::imaging = nullptr;
FaceFixture* TemplateOperationsTest::hopper = nullptr;
FaceFixture* TemplateOperationsTest::other = nullptr;

// Two slots and marked strings make any overwrite by a failing call visible.
Faceprint stalePrint() {
  Faceprint print;
  print.featureVector = {0.5f, -0.5f};
  print.sdkVersion = "old";
  print.modelName = "kept";
  return print;
}

// An instance with no image can still build from a chip: the model is "lite", with 128 values of
// unit length, and a repeat gives identical values.
TEST_F(TemplateOperationsTest, ChipTemplateOnAnInstanceThatNeverHadAnImage) {
  SDK fresh;

  Faceprint first, second;
  ASSERT_EQ(fresh.getFaceFeatureVector(hopper->chip.data(), first), Pellucor::SUCCESS);
  EXPECT_EQ(first.modelName, "lite");
  EXPECT_FALSE(first.modelOptions.matchSpeedOpt);
  EXPECT_EQ(first.sdkVersion, SDK::getVersion());
  ASSERT_EQ(first.featureVector.size(), 128u);
  EXPECT_NEAR(euclideanLength(first.featureVector), 1.0, 1e-4);

  ASSERT_EQ(fresh.getFaceFeatureVector(hopper->chip.data(), second), Pellucor::SUCCESS);
  EXPECT_EQ(first.featureVector, second.featureVector);
}

// All three routes on the same image give bit-identical vectors, so the face route cuts the same
// chip that cutFace did.
TEST_F(TemplateOperationsTest, FaceAndLargestFaceTemplatesMatchTheChipTemplate) {
  SDK sdk;
  ASSERT_EQ(sdk.setImage(kImages + "grace_hopper.jpg"), Pellucor::SUCCESS);
  Faceprint fromChip, fromFace, fromLargest;
  ASSERT_EQ(sdk.getFaceFeatureVector(hopper->chip.data(), fromChip), Pellucor::SUCCESS);
  ASSERT_EQ(sdk.getFaceFeatureVector(hopper->face, fromFace), Pellucor::SUCCESS);
  ASSERT_EQ(sdk.getLargestFaceFeatureVector(fromLargest), Pellucor::SUCCESS);
  EXPECT_EQ(fromFace.featureVector, fromChip.featureVector);
  EXPECT_EQ(fromLargest.featureVector, fromChip.featureVector);
  EXPECT_EQ(fromLargest.modelName, "lite");
}

TEST_F(TemplateOperationsTest, FailuresLeaveTheTemplateUntouched) {
  SDK sdk;
  ASSERT_EQ(sdk.setImage(kImages + "grace_hopper.jpg"), Pellucor::SUCCESS);
  // This box has corners but zeroed landmarks and is refused.
  Pellucor::FaceBoxAndLandmarks noLandmarks{};
  noLandmarks.bottomRight = {50.0f, 50.0f};
  Faceprint print = stalePrint();
  EXPECT_EQ(sdk.getFaceFeatureVector(noLandmarks, print), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(print.modelName, "kept");
  EXPECT_EQ(print.featureVector.size(), 2u);

  // The cast selects the chip overload.
  EXPECT_EQ(sdk.getFaceFeatureVector(static_cast<std::uint8_t*>(nullptr), print), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(print.modelName, "kept");
  EXPECT_EQ(print.sdkVersion, "old");
  EXPECT_EQ(print.featureVector.size(), 2u);

  ASSERT_EQ(sdk.setImage(kImages + "coffee_cup.jpg"), Pellucor::SUCCESS);
  // The coffee cup holds no face, so NO_FACE_FOUND is returned and the print is left as it was.
  EXPECT_EQ(sdk.getLargestFaceFeatureVector(print), Pellucor::NO_FACE_FOUND);
  EXPECT_EQ(print.modelName, "kept");
  EXPECT_EQ(print.sdkVersion, "old");
}

// An empty chip list succeeds and empties the output. Two chips then replace five stale entries,
// giving exactly two.
TEST_F(TemplateOperationsTest, BatchReplacesEarlierContentsOneTemplatePerChip) {
  SDK& sdk = *imaging;

  std::vector<Faceprint> prints(3, stalePrint());
  std::vector<std::uint8_t*> none;
  EXPECT_EQ(sdk.getFaceFeatureVectors(none, prints), Pellucor::SUCCESS);
  EXPECT_TRUE(prints.empty());

  prints.assign(5, stalePrint());
  std::vector<std::uint8_t*> chips = {hopper->chip.data(), other->chip.data()};
  ASSERT_EQ(sdk.getFaceFeatureVectors(chips, prints), Pellucor::SUCCESS);
  ASSERT_EQ(prints.size(), 2u);
  Faceprint single;
  ASSERT_EQ(sdk.getFaceFeatureVector(other->chip.data(), single), Pellucor::SUCCESS);
  EXPECT_EQ(prints[1].featureVector, single.featureVector);
  EXPECT_NE(prints[0].featureVector, prints[1].featureVector);
  EXPECT_EQ(prints[0].modelName, "lite");

  // A null chip fails the batch but not its neighbours.
  prints.assign(1, stalePrint());
  chips = {nullptr, other->chip.data()};
  EXPECT_EQ(sdk.getFaceFeatureVectors(chips, prints), Pellucor::OPERATION_FAILED);
  // The single stale entry is replaced, not kept: the null chip's slot is empty, and its neighbour
  // still matches the single-chip template.
  ASSERT_EQ(prints.size(), 2u);
  EXPECT_TRUE(prints[0].featureVector.empty());
  EXPECT_TRUE(prints[0].modelName.empty());
  EXPECT_EQ(prints[1].featureVector, single.featureVector);
}

// The JSON begins with an object whose first key is feature_vector, indented four spaces, and a
// round trip restores every field. Non-object JSON returns OPERATION_FAILED untouched; truncated
// JSON throws.
TEST_F(TemplateOperationsTest, JsonForwardersRoundTripExactly) {
  Faceprint print;
  ASSERT_EQ(imaging->getFaceFeatureVector(hopper->chip.data(), print), Pellucor::SUCCESS);

  const std::string text = SDK::faceprintToJson(print);
  EXPECT_EQ(text.rfind("{\n    \"feature_vector\": [\n", 0), 0u) << text.substr(0, 80);
  Faceprint back;
  ASSERT_EQ(SDK::jsonToFaceprint(text, back), Pellucor::SUCCESS);
  EXPECT_EQ(back.featureVector, print.featureVector);
  EXPECT_EQ(back.modelName, print.modelName);
  EXPECT_EQ(back.sdkVersion, print.sdkVersion);
  EXPECT_EQ(back.modelOptions.matchSpeedOpt, print.modelOptions.matchSpeedOpt);

  Faceprint untouched = stalePrint();
  EXPECT_EQ(SDK::jsonToFaceprint("[1, 2]", untouched), Pellucor::OPERATION_FAILED);
  EXPECT_EQ(untouched.modelName, "kept");
  EXPECT_ANY_THROW(SDK::jsonToFaceprint("{\"model_name\": ", untouched));
}

// matchSpeedOpt gives LITE 64 slots. The raw 32-bit patterns are compared, so even values that
// compare unequal as floats, such as NaNs, must come back bit for bit.
TEST_F(TemplateOperationsTest, PackedTemplatesCarryTheirOptionAndRoundTrip) {
  Pellucor::ConfigurationOptions options;
  options.matchSpeedOpt = true;
  SDK packed(options);
  Faceprint print;
  ASSERT_EQ(packed.getFaceFeatureVector(hopper->chip.data(), print), Pellucor::SUCCESS);
  EXPECT_TRUE(print.modelOptions.matchSpeedOpt);
  EXPECT_EQ(print.featureVector.size(), 64u);

  Faceprint back;
  ASSERT_EQ(SDK::jsonToFaceprint(SDK::faceprintToJson(print), back), Pellucor::SUCCESS);
  ASSERT_EQ(back.featureVector.size(), print.featureVector.size());
  for (std::size_t i = 0; i < print.featureVector.size(); ++i) {
    std::uint32_t a, b;
    std::memcpy(&a, &print.featureVector[i], sizeof a);
    std::memcpy(&b, &back.featureVector[i], sizeof b);
    EXPECT_EQ(a, b) << "slot " << i;
  }
}

// Every kind of template a recogniser makes passes the facade's rule for templates, so it
// can be compared, enrolled and searched for.
TEST_F(TemplateOperationsTest, EveryRecognizersTemplatePassesTheTemplateRule) {
  // The expected slot counts are 128 and 64 for LITE, and 128 and 125 for QZV4. Every template
  // must match itself with similarity near 1 and survive a JSON round trip.
  const struct {
    Pellucor::RecognitionModel model;
    bool matchSpeedOpt;
    size_t slots;
  } kinds[] = {{Pellucor::LITE, false, 128},
               {Pellucor::LITE, true, 64},
               {Pellucor::QZV4, false, 128},
               {Pellucor::QZV4, true, 125}};
  for (const auto& kind : kinds) {
    Pellucor::ConfigurationOptions options;
    options.recognitionModel = kind.model;
    options.matchSpeedOpt = kind.matchSpeedOpt;
    SDK sdk(options);
    for (const FaceFixture* face : {hopper, other}) {
      Faceprint print;
      // The chip overload takes a non-const pointer, while the fixtures are const.
      ASSERT_EQ(sdk.getFaceFeatureVector(const_cast<std::uint8_t*>(face->chip.data()), print),
                Pellucor::SUCCESS);
      EXPECT_EQ(print.featureVector.size(), kind.slots) << print.modelName;
      float probability = 0.0f, similarity = 0.0f;
      EXPECT_EQ(SDK::getSimilarity(print, print, probability, similarity), Pellucor::SUCCESS)
          << print.modelName << " " << kind.matchSpeedOpt;
      EXPECT_NEAR(similarity, 1.0f, 1e-3f);
      Faceprint back;
      EXPECT_EQ(SDK::jsonToFaceprint(SDK::faceprintToJson(print), back), Pellucor::SUCCESS);
    }
  }
}

}  // namespace
