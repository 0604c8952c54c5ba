// Object detection and body pose on the labelled photographs: the classes found, and the
// face key points of some pose falling on each labelled face.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "qz_sdk.h"
#include "working_dir.h"

namespace Pellucor {
namespace {

// The trailing slash lets file names be appended directly.
const std::string kImages = std::string(PELLUCOR_TESTDATA_DIR) + "/images/";

// The face rectangles are in the photo's pixel coordinates.
struct Photo {
  std::string file;
  std::vector<cv::Rect2f> faces;
};

// The manifest gives boxes as [x0, y0, x1, y1], which are turned into x, y, width, height. For
// example, [10, 20, 50, 80] becomes (10, 20, 40, 60).
std::vector<Photo> photos() {
  std::ifstream in(kImages + "manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  std::vector<Photo> list;
  for (const auto& image : manifest["images"]) {
    Photo photo{image["file"].get<std::string>(), {}};
    for (const auto& face : image["faces"]) {
      const auto& b = face["box"];
      photo.faces.emplace_back(b[0].get<float>(), b[1].get<float>(), b[2].get<float>() - b[0].get<float>(),
                               b[3].get<float>() - b[1].get<float>());
    }
    list.push_back(photo);
  }
  return list;
}

// All four edges count as inside.
bool inside(const Landmark& p, const cv::Rect2f& box) {
  return p.x >= box.x && p.x <= box.x + box.width && p.y >= box.y && p.y <= box.y + box.height;
}

class SdkObjectPhotosTest : public ::testing::Test {
 protected:
  // One SDK serves the whole suite, so the models load once. It is deleted after the last test.
  static void SetUpTestSuite() {
    ConfigurationOptions options;
    options.modelsPath = PELLUCOR_MODEL_OUTPUT_DIR;
    sdk = new SDK(options);
  }
  static void TearDownTestSuite() {
    delete sdk;
    sdk = nullptr;
  }
  // Labels go into a set, so each class counts 0 or 1 however many boxes carry it. The boxes stay
  // filled for estimatePose.
  std::set<std::string> classesIn(const std::string& file, std::vector<BoundingBox>& boxes) {
    EXPECT_EQ(sdk->setImage(kImages + file), SUCCESS) << file;
    sdk->detectObjects(boxes);
    std::set<std::string> names;
    for (const BoundingBox& box : boxes) names.insert(sdk->getObjectLabelString(box.label));
    return names;
  }
  InTestDir workingDir;
  static SDK* sdk;
};
SDK* SdkObjectPhotosTest::sdk = nullptr;

// Each present class must be found and each absent one must not be. An empty list checks nothing.
TEST_F(SdkObjectPhotosTest, FindsTheLabelledClasses) {
  const struct {
    const char* file;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {{"cat_chelsea.jpg", {"cat"}, {"person"}},
               {"woman_with_dog_fullbody.jpg", {"dog", "person"}, {}},
               {"bicycle_dog_truck.jpg", {"dog", "car"}, {"person"}},
               {"coffee_cup.jpg", {}, {"person"}},
               {"street_china.jpg", {}, {"person"}}};
  std::vector<BoundingBox> boxes;
  for (const auto& c : cases) {
    const std::set<std::string> names = classesIn(c.file, boxes);
    for (const std::string& name : c.present) EXPECT_EQ(names.count(name), 1u) << c.file << ": " << name;
    for (const std::string& name : c.absent) EXPECT_EQ(names.count(name), 0u) << c.file << ": " << name;
  }
}

// For each labelled face, some pose must place key point 0 inside the face and points 1 and 2
// inside the face widened by a quarter on each side. A 40 x 40 face at (100, 100) widens to 60 x
// 60 at (90, 90).
TEST_F(SdkObjectPhotosTest, EveryLabelledFaceHasAPersonWhosePoseFindsIt) {
  int faces = 0;
  std::vector<BoundingBox> boxes;
  std::vector<std::vector<Landmark>> poses;
  for (const Photo& photo : photos()) {
    // Photos without labelled faces are skipped entirely.
    if (photo.faces.empty()) continue;
    const std::set<std::string> names = classesIn(photo.file, boxes);
    EXPECT_EQ(names.count("person"), 1u) << photo.file;
    sdk->estimatePose(boxes, poses);
    for (const cv::Rect2f& face : photo.faces) {
      ++faces;
      const cv::Rect2f widened(face.x - face.width / 4, face.y - face.height / 4, face.width * 1.5f,
                               face.height * 1.5f);
      bool found = false;
      for (const std::vector<Landmark>& pose : poses) {
        ASSERT_EQ(pose.size(), 17u);
        if (inside(pose[0], face) && inside(pose[1], widened) && inside(pose[2], widened)) found = true;
      }
      EXPECT_TRUE(found) << photo.file << ": face at " << face;
    }
  }
  // At least 17 labelled faces must have been checked across the photos.
  EXPECT_GE(faces, 17);
}

}  // namespace
}  // namespace Pellucor
