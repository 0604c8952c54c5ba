// The face operations end to end on real photographs: detection, alignment, templates and
// the mask and glasses classifiers.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qz_sdk.h"

namespace Pellucor {
namespace {

// Root of the test data, fixed when the test is compiled; the manifest, the photos and the
// mask/glasses labels are all read from under it.
const std::string kData = PELLUCOR_TESTDATA_DIR;

// Intersection over union of a detected box and a labelled box given as a JSON array [x0, y0, x1,
// y1]. For example, a detection from (0,0) to (10,10) against [5, 0, 15, 10] gives an intersection
// of 50 and a union of 100 + 100 − 50 = 150, so 0.333.
float overlap(const FaceBoxAndLandmarks& f, const nlohmann::json& box) {
  const float x0 = std::max(f.topLeft.x, box[0].get<float>());
  const float y0 = std::max(f.topLeft.y, box[1].get<float>());
  const float x1 = std::min(f.bottomRight.x, box[2].get<float>());
  const float y1 = std::min(f.bottomRight.y, box[3].get<float>());
  // Boxes that only touch or do not meet give 0 here, before any area is divided.
  if (x1 <= x0 || y1 <= y0) return 0.0f;
  const float inter = (x1 - x0) * (y1 - y0);
  const float a = (f.bottomRight.x - f.topLeft.x) * (f.bottomRight.y - f.topLeft.y);
  const float b = (box[2].get<float>() - box[0].get<float>()) * (box[3].get<float>() - box[1].get<float>());
  return inter / (a + b - inter);
}

// Dot product over a's length; b must hold at least as many values. The test checks that both hold
// 128.
float similarity(const Faceprint& a, const Faceprint& b) {
  float sum = 0;
  for (size_t i = 0; i < a.featureVector.size(); ++i) sum += a.featureVector[i] * b.featureVector[i];
  return sum;
}

// Packed templates hold 16-bit values scaled by 32768, two to a float slot.
float packedSimilarity(const Faceprint& a, const Faceprint& b) {
  // Each float slot carries two 16-bit values, so 125 slots unpack to 250 values. Copying size × 2
  // bytes for those 250 values equals the 500 bytes of the 125 floats.
  std::vector<std::int16_t> x(a.featureVector.size() * 2), y(b.featureVector.size() * 2);
  std::memcpy(x.data(), a.featureVector.data(), x.size() * 2);
  std::memcpy(y.data(), b.featureVector.data(), y.size() * 2);
  double sum = 0;
  // The sum is kept in double because each product of two 16-bit values can reach about 2^30, and
  // 250 of them would lose precision in a float.
  for (size_t i = 0; i < x.size(); ++i) sum += static_cast<double>(x[i]) * y[i];
  // Dividing by 32768² removes the scaling applied to both factors.
  return static_cast<float>(sum / (32768.0 * 32768.0));
}

// One labelled face matched to a detection. where is the image file, used only in the printed
// report. identity decides whether a pair is the same person or different people.
struct Person {
  std::string where;
  std::string identity;
  Faceprint faceprint;
  Faceprint reduced;  // QZV4 projected to 250 values and packed
};

struct Separation {
  // The starting values are chosen so the first real score replaces them. If no pair of a kind
  // exists, sameMin stays 1, differentMean stays 0, differentMax stays −1 and closestPair stays
  // empty.
  float sameMin = 1, differentMean = 0, differentMax = -1;
  size_t samePairs = 0, differentPairs = 0;
  std::string closestPair;
};

// Scores each unordered pair once (i < j), so n people give n(n−1)/2 pairs; the minimum of 12
// people gives 66.
template <typename Similarity>
Separation separate(const std::vector<Person>& people, Similarity similarityOf) {
  Separation r;
  std::vector<float> different;
  for (size_t i = 0; i < people.size(); ++i) {
    for (size_t j = i + 1; j < people.size(); ++j) {
      const float s = similarityOf(people[i], people[j]);
      if (people[i].identity == people[j].identity) {
        r.sameMin = std::min(r.sameMin, s);
        ++r.samePairs;
      } else {
        different.push_back(s);
        // The comma sets both the score and the pair label in one statement. The strict comparison
        // keeps the first pair found when scores tie.
        if (s > r.differentMax) r.differentMax = s, r.closestPair = people[i].where + " / " + people[j].where;
      }
    }
  }
  // Each score is divided before it is added, and with no different-person pairs the loop never
  // runs, so no division by zero happens.
  for (float s : different) r.differentMean += s / different.size();
  r.differentPairs = different.size();
  return r;
}

void print(const char* what, const Separation& r) {
  std::printf(
      "%s: same-person pairs %zu, lowest %.3f; different-person pairs %zu, mean %.3f, highest %.3f (%s)\n",
      what, r.samePairs, r.sameMin, r.differentPairs, r.differentMean, r.differentMax, r.closestPair.c_str());
}

// Every labelled face that the detector finds becomes a template from its aligned chip.
TEST(SdkFacePhotos, SamePersonScoresAboveDifferentPeople) {
  std::ifstream in(kData + "/images/manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  // The default SDK produces 128-value templates. The QZV4 instance with matchSpeedOpt produces
  // the 125-slot packed form that packedSimilarity reads.
  SDK sdk;
  ConfigurationOptions reducedOptions;
  reducedOptions.recognitionModel = QZV4;
  reducedOptions.matchSpeedOpt = true;
  SDK reducing(reducedOptions);
  std::vector<Person> people;
  for (const auto& image : manifest["images"]) {
    // Images with no labelled faces add nothing to the comparison and are skipped.
    if (image["faces"].empty()) continue;
    const std::string file = image["file"];
    ASSERT_EQ(sdk.setImage(kData + "/images/" + file), SUCCESS) << file;
    std::vector<FaceBoxAndLandmarks> faces;
    ASSERT_EQ(sdk.detectFaces(faces), SUCCESS) << file;
    for (const auto& labelled : image["faces"]) {
      const FaceBoxAndLandmarks* best = nullptr;
      // A labelled face matches only a detection with IoU above 0.3, and the highest such overlap
      // wins. A label with no match is skipped rather than failed.
      float bestOverlap = 0.3f;
      for (const FaceBoxAndLandmarks& f : faces) {
        const float o = overlap(f, labelled["box"]);
        if (o > bestOverlap) bestOverlap = o, best = &f;
      }
      if (best == nullptr) continue;
      // The aligned face goes into a 112 × 112 three-channel buffer. The same chip feeds both
      // SDKs, so the two templates differ only in the model that made them.
      std::vector<std::uint8_t> chip(112 * 112 * 3);
      ASSERT_EQ(sdk.extractAlignedFace(*best, chip.data(), 0, 0, 0, 0, 1.0f), SUCCESS);
      Person p{file, labelled["identity"], {}, {}};
      ASSERT_EQ(sdk.getFaceFeatureVector(chip.data(), p.faceprint), SUCCESS);
      ASSERT_EQ(p.faceprint.featureVector.size(), 128u);
      ASSERT_EQ(reducing.getFaceFeatureVector(chip.data(), p.reduced), SUCCESS);
      ASSERT_EQ(p.reduced.featureVector.size(), 125u);
      people.push_back(p);
    }
  }
  // At least 12 matched faces are needed for the pair statistics to mean anything.
  ASSERT_GE(people.size(), 12u);

  const Separation lite =
      separate(people, [](const Person& a, const Person& b) { return similarity(a.faceprint, b.faceprint); });
  const Separation reduced = separate(
      people, [](const Person& a, const Person& b) { return packedSimilarity(a.reduced, b.reduced); });
  std::printf("templates from %zu faces\n", people.size());
  print("lite", lite);
  print("qzv4 reduced and packed", reduced);
  // Without a same-person pair, sameMin would stay at its start of 1 and the margin checks would
  // test nothing.
  ASSERT_GT(lite.samePairs, 0u);
  // The lowest same-person score must clear the highest different-person score by a margin: 0.1
  // for the full templates and 0.05 for the reduced, packed ones.
  EXPECT_GT(lite.sameMin, lite.differentMax + 0.1f);
  EXPECT_GT(reduced.sameMin, reduced.differentMax + 0.05f);
}

// Each labelled photo through detection, alignment and the classifier.
TEST(SdkFacePhotos, MaskAndGlassesLabelsOfTheLabelledPhotos) {
  // Each entry gives a file, a task and the expected label spelled as the answer strings below.
  std::ifstream in(kData + "/mask_glasses/labels.json");
  const nlohmann::json labels = nlohmann::json::parse(in);
  SDK sdk;
  int correct = 0, total = 0, undetected = 0;
  for (const auto& image : labels["images"]) {
    const std::string file = image["file"];
    const std::string task = image["task"];
    const std::string truth = image["label"];
    ++total;
    ASSERT_EQ(sdk.setImage(kData + "/mask_glasses/" + file), SUCCESS) << file;
    FaceBoxAndLandmarks face;
    bool found = false;
    // Only found is checked here; a photo without a face is counted, reported as a failure, and
    // the loop goes on to the rest.
    sdk.detectLargestFace(face, found);
    if (!found) {
      ++undetected;
      ADD_FAILURE() << "no face in " << file;
      continue;
    }
    std::string answer;
    // Any task other than "mask" is scored as a glasses photo.
    if (task == "mask") {
      MaskLabel label;
      float score = 0;
      ASSERT_EQ(sdk.detectMask(face, label, score), SUCCESS) << file;
      answer = label == MASK ? "MASK" : "NO_MASK";
    } else {
      GlassesLabel label;
      ASSERT_EQ(sdk.detectGlasses(face, label), SUCCESS) << file;
      answer = label == GLASSES ? "GLASSES" : "NO_GLASSES";
    }
    EXPECT_EQ(answer, truth) << file;
    // The bool comparison adds 1 for each right answer.
    correct += answer == truth;
  }
  std::printf("mask and glasses through detection: %d of %d correct (%d without a face)\n", correct, total,
              undetected);
  // On top of the per-photo checks, the overall tally allows at most two misses, and undetected
  // photos count as misses because they are in total but never in correct.
  EXPECT_GE(correct, total - 2);
}

}  // namespace
}  // namespace Pellucor
