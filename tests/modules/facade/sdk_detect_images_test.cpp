// Face detection through the facade on the labelled photographs of testdata/images. The labels come
// from an independent face library, so boxes are compared by overlap, not pixel for pixel.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qz_sdk.h"

namespace Pellucor {
namespace {

const std::string kImages = std::string(PELLUCOR_TESTDATA_DIR) + "/images/";

struct Box {
  float x0, y0, x1, y1;
  float width() const { return x1 - x0; }
};

float iou(const Box& a, const Box& b) {
  const float iw = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const float ih = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  if (iw <= 0 || ih <= 0) return 0.0f;
  const float inter = iw * ih;
  return inter / ((a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter);
}

Box boxOf(const FaceBoxAndLandmarks& f) {
  return {f.topLeft.x, f.topLeft.y, f.bottomRight.x, f.bottomRight.y};
}

struct LabelledFace {
  Box box;
  std::vector<cv::Point2f> landmarks;
};

struct LabelledImage {
  std::string file;
  std::vector<LabelledFace> faces;
};

std::vector<LabelledImage> loadManifest() {
  std::ifstream in(kImages + "manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  std::vector<LabelledImage> images;
  for (const auto& entry : manifest.at("images")) {
    LabelledImage image;
    image.file = entry.at("file").get<std::string>();
    for (const auto& face : entry.at("faces")) {
      const auto b = face.at("box");
      LabelledFace f{{b[0].get<float>(), b[1].get<float>(), b[2].get<float>(), b[3].get<float>()}, {}};
      for (const auto& p : face.at("landmarks5")) {
        f.landmarks.emplace_back(p[0].get<float>(), p[1].get<float>());
      }
      image.faces.push_back(f);
    }
    images.push_back(image);
  }
  return images;
}

// Checks the detections of one image against its labels: every labelled face (the side view
// turned by about 45 degrees included) found with its landmarks in order, and no detection
// without a label.
void checkFaces(const LabelledImage& image, const std::vector<FaceBoxAndLandmarks>& faces) {
  for (size_t i = 1; i < faces.size(); ++i) EXPECT_GE(faces[i - 1].score, faces[i].score);
  std::vector<bool> matched(faces.size(), false);
  for (const LabelledFace& label : image.faces) {
    float best = 0.0f;
    size_t bestIndex = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
      const float overlap = iou(boxOf(faces[i]), label.box);
      if (overlap > best) {
        best = overlap;
        bestIndex = i;
      }
    }
    if (best >= 0.5f) matched[bestIndex] = true;
    ASSERT_GE(best, 0.5f) << "labelled face [" << label.box.x0 << ", " << label.box.y0 << ", " << label.box.x1
                          << ", " << label.box.y1 << "] not found";

    const FaceBoxAndLandmarks& face = faces[bestIndex];
    ASSERT_EQ(face.landmarks.size(), 5u);
    EXPECT_LT(face.landmarks[0].x, face.landmarks[1].x);
    EXPECT_LT(face.landmarks[3].x, face.landmarks[4].x);
    EXPECT_LT(face.landmarks[0].y, face.landmarks[3].y);
    const float tolerance = 0.2f * label.box.width();
    for (int k = 0; k < 5; ++k) {
      EXPECT_LT(cv::norm(cv::Point2f(face.landmarks[k].x, face.landmarks[k].y) - label.landmarks[k]),
                tolerance)
          << "landmark " << k;
    }
    EXPECT_GT(face.score, 0.722f);
    EXPECT_LE(face.score, 1.0f);
  }
  for (size_t i = 0; i < faces.size(); ++i) {
    EXPECT_TRUE(matched[i]) << "unlabelled detection at [" << faces[i].topLeft.x << ", " << faces[i].topLeft.y
                            << ", " << faces[i].bottomRight.x << ", " << faces[i].bottomRight.y << "] score "
                            << faces[i].score;
  }
}

// The largest face must be a labelled one, and no labelled face may be clearly wider. The
// labels come from another detector whose boxes differ by a few pixels, so two faces whose
// labelled widths lie within 5 % of each other (the side-by-side pair) count as equally wide.
void checkLargest(const LabelledImage& image, const FaceBoxAndLandmarks& largest) {
  const LabelledFace* chosen = nullptr;
  for (const LabelledFace& label : image.faces) {
    if (iou(boxOf(largest), label.box) >= 0.5f) chosen = &label;
  }
  ASSERT_NE(chosen, nullptr) << "the largest face matches no label";
  for (const LabelledFace& label : image.faces) {
    EXPECT_LE(label.box.width(), chosen->box.width() * 1.05f)
        << "a wider face at [" << label.box.x0 << ", " << label.box.y0 << "] was passed over";
  }
}

TEST(DetectImages, FindsTheLabelledFacesAndTheLargestWithDefaultOptions) {
  const std::vector<LabelledImage> images = loadManifest();
  ASSERT_GE(images.size(), 20u);
  int traps = 0;
  SDK sdk;
  for (const LabelledImage& image : images) {
    SCOPED_TRACE(image.file);
    ASSERT_EQ(sdk.setImage(kImages + image.file), SUCCESS);
    std::vector<FaceBoxAndLandmarks> faces;
    ASSERT_EQ(sdk.detectFaces(faces), SUCCESS);
    checkFaces(image, faces);

    // With one face the choice is trivial (and tested on its own); the largest-face form is
    // run where it can go wrong: several faces, or none.
    if (image.faces.size() == 1) continue;
    FaceBoxAndLandmarks largest;
    largest.score = -1.0f;
    // Seeded with the wrong answer, so that an answer never written shows.
    bool found = faces.empty();
    const ErrorCode result = sdk.detectLargestFace(largest, found);
    if (image.faces.empty()) {
      // The cat and the dog are where the labelling library itself found a face.
      if (image.file == "cat_chelsea.jpg" || image.file == "bicycle_dog_truck.jpg") ++traps;
      EXPECT_EQ(result, NO_FACE_FOUND);
      EXPECT_FALSE(found);
      EXPECT_EQ(largest.score, -1.0f);  // untouched
      EXPECT_TRUE(largest.landmarks.empty());
      continue;
    }
    ASSERT_EQ(result, SUCCESS);
    ASSERT_TRUE(found);
    checkLargest(image, largest);
  }
  EXPECT_EQ(traps, 2);
}

// The Grace Hopper portrait placed into the middle of a 640 x 360 camera frame.
cv::Mat screeningFrame() {
  cv::Mat portrait = cv::imread(kImages + "grace_hopper.jpg", cv::IMREAD_COLOR);
  cv::Mat small;
  cv::resize(portrait, small, cv::Size(256, 300), 0, 0, cv::INTER_AREA);
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(90, 100, 110));
  small.copyTo(frame(cv::Rect(192, 30, 256, 300)));
  cv::Mat rgb;
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

TEST(DetectImages, SharedRgbFrameIsSeenAsItIsNow) {
  ConfigurationOptions options;
  options.smallestFaceHeight = 40;
  SDK sdk(options);
  cv::Mat frame = screeningFrame();
  ASSERT_TRUE(frame.isContinuous());
  ASSERT_EQ(sdk.setImage(frame.data, 640, 360, RGB, 0), SUCCESS);
  FaceBoxAndLandmarks face;
  bool found = false;
  ASSERT_EQ(sdk.detectLargestFace(face, found), SUCCESS);
  EXPECT_TRUE(found);
  // Face of the portrait scaled by 0.5: about [84, 61, 176, 164] shifted by (192, 30).
  EXPECT_GE(iou(boxOf(face), {192 + 84.5f, 30 + 61.5f, 192 + 176.1f, 30 + 163.9f}), 0.5f);

  // An unknown code leaves the frame current.
  std::uint8_t dummy[3] = {0, 0, 0};
  EXPECT_EQ(sdk.setImage(dummy, 1, 1, static_cast<ColorCode>(7), 0), UNSUPPORTED_COLOR_CODE);
  ASSERT_EQ(sdk.detectLargestFace(face, found), SUCCESS);

  // Blanking the caller's buffer blanks what the SDK sees.
  frame.setTo(cv::Scalar(0, 0, 0));
  const FaceBoxAndLandmarks before = face;
  EXPECT_EQ(sdk.detectLargestFace(face, found), NO_FACE_FOUND);
  EXPECT_FALSE(found);
  EXPECT_EQ(face.score, before.score);
  std::vector<FaceBoxAndLandmarks> faces(2);
  EXPECT_EQ(sdk.detectFaces(faces), SUCCESS);
  EXPECT_TRUE(faces.empty());
}

TEST(DetectImages, RobustModeAndTooSmallImages) {
  ConfigurationOptions options;
  options.faceDetectionMode = ROBUST;
  options.smallestFaceHeight = 80;
  SDK robust(options);
  ASSERT_EQ(robust.setImage(kImages + "grace_hopper.jpg"), SUCCESS);
  FaceBoxAndLandmarks face;
  bool found = false;
  ASSERT_EQ(robust.detectLargestFace(face, found), SUCCESS);
  EXPECT_GE(iou(boxOf(face), {169.1f, 123.0f, 352.2f, 327.7f}), 0.5f);
  // A minimum above this face's height finds nothing.
  options.smallestFaceHeight = 320;
  SDK strict(options);
  ASSERT_EQ(strict.setImage(kImages + "grace_hopper.jpg"), SUCCESS);
  std::vector<FaceBoxAndLandmarks> faces;
  ASSERT_EQ(strict.detectFaces(faces), SUCCESS);
  EXPECT_TRUE(faces.empty());

  // 19 x 500: refused, the caller's list kept; the largest-face form reports no face.
  SDK sdk;
  std::vector<std::uint8_t> narrow(19 * 500 * 3, 128);
  ASSERT_EQ(sdk.setImage(narrow.data(), 19, 500, RGB, 0), SUCCESS);
  faces.assign(1, face);
  EXPECT_EQ(sdk.detectFaces(faces), OPERATION_FAILED);
  EXPECT_EQ(faces.size(), 1u);
  EXPECT_EQ(sdk.detectLargestFace(face, found), NO_FACE_FOUND);
  EXPECT_FALSE(found);
  // No image at all behaves the same.
  SDK fresh;
  EXPECT_EQ(fresh.detectFaces(faces), OPERATION_FAILED);
  EXPECT_EQ(faces.size(), 1u);
}

}  // namespace
}  // namespace Pellucor
