// Dense landmarks through the facade on the labelled photographs of testdata/images. The bounds were
// measured with an independent implementation over the same networks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qz_sdk.h"

namespace Pellucor {
namespace {

// Ends with a slash, so file names from the manifest are appended directly.
const std::string kImages = std::string(PELLUCOR_TESTDATA_DIR) + "/images/";

// Intersection over union of a detection and a labelled [x0, y0, x1, y1] box. For example,
// (0,0)–(10,10) against [0, 5, 10, 15] gives 50 / 150 = 0.333. A width or height of zero or less
// returns 0 before any division.
float iou(const FaceBoxAndLandmarks& f, const nlohmann::json& b) {
  const float iw = std::min(f.bottomRight.x, b[2].get<float>()) - std::max(f.topLeft.x, b[0].get<float>());
  const float ih = std::min(f.bottomRight.y, b[3].get<float>()) - std::max(f.topLeft.y, b[1].get<float>());
  if (iw <= 0 || ih <= 0) return 0.0f;
  const float inter = iw * ih;
  const float a = (f.bottomRight.x - f.topLeft.x) * (f.bottomRight.y - f.topLeft.y);
  return inter /
         (a + (b[2].get<float>() - b[0].get<float>()) * (b[3].get<float>() - b[1].get<float>()) - inter);
}

// True when the entry's tags array holds the given string.
bool hasTag(const nlohmann::json& entry, const char* tag) {
  const auto& tags = entry["tags"];
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

TEST(SdkLandmarkPhotos, PointsStayNearTheFaceAndOutlineTheEyes) {
  std::ifstream in(kImages + "manifest.json");
  const nlohmann::json manifest = nlohmann::json::parse(in);
  SDK sdk;
  size_t faces = 0, frontal = 0;
  float worstEye = 0.0f;
  for (const auto& entry : manifest["images"]) {
    if (entry["faces"].empty()) continue;
    const std::string file = entry["file"];
    ASSERT_EQ(sdk.setImage(kImages + file), SUCCESS) << file;
    std::vector<FaceBoxAndLandmarks> detected;
    ASSERT_EQ(sdk.detectFaces(detected), SUCCESS) << file;
    // Only frontal photos with no mask and no yaw get the eye check; every matched face gets the
    // bounds check.
    const bool plainFrontal = hasTag(entry, "frontal") && !hasTag(entry, "mask") && !hasTag(entry, "yaw");
    for (const auto& labelled : entry["faces"]) {
      const FaceBoxAndLandmarks* face = nullptr;
      // The same 0.3 IoU threshold as the template test, but here an unmatched label fails the
      // test instead of being skipped.
      float best = 0.3f;
      for (const FaceBoxAndLandmarks& f : detected) {
        const float o = iou(f, labelled["box"]);
        if (o > best) best = o, face = &f;
      }
      ASSERT_NE(face, nullptr) << file;
      std::vector<Point<int>> points;
      ASSERT_EQ(sdk.getFaceLandmarks(*face, points), SUCCESS) << file;
      // The landmark model must return exactly 106 points.
      ASSERT_EQ(points.size(), 106u) << file;
      ++faces;

      // Face width and height set the margin of the bounds check below and the unit of the eye
      // distance.
      const float w = face->bottomRight.x - face->topLeft.x;
      const float h = face->bottomRight.y - face->topLeft.y;
      for (size_t i = 0; i < points.size(); ++i) {
        // Each point must lie inside the box grown by a quarter of its width and height on every
        // side. For example, a 100-wide box from x 50 to 150 accepts x from 25 to 175.
        EXPECT_TRUE(points[i].x >= face->topLeft.x - w / 4 && points[i].x <= face->bottomRight.x + w / 4 &&
                    points[i].y >= face->topLeft.y - h / 4 && points[i].y <= face->bottomRight.y + h / 4)
            << file << " point " << i << " (" << points[i].x << ", " << points[i].y << ")";
      }
      if (!plainFrontal) continue;
      ++frontal;
      // The six-point runs starting at 52 and 58 are the two eye outlines being checked.
      for (int first : {52, 58}) {
        float cx = 0, cy = 0;
        // The outline's centre is the mean of its six points.
        for (int i = first; i < first + 6; ++i) cx += points[i].x / 6.0f, cy += points[i].y / 6.0f;
        float nearest = INFINITY;
        // The centre is compared with the nearer of the detector's first two landmarks, so the
        // check passes whichever way the two eyes are ordered. The distance is measured in face
        // widths: 12 pixels on a 100-wide face is 0.12, under the 0.15 bound.
        for (int e = 0; e < 2; ++e) {
          nearest = std::min(nearest, std::hypot(cx - face->landmarks[e].x, cy - face->landmarks[e].y) / w);
        }
        worstEye = std::max(worstEye, nearest);
        EXPECT_LT(nearest, 0.15f) << file << " eye from point " << first;
      }
    }
  }
  // At least 15 faces and 7 plain frontal ones must be checked, so the test cannot pass by
  // skipping most photos.
  EXPECT_GE(faces, 15u);
  EXPECT_GE(frontal, 7u);
  std::printf(
      "%zu faces, %zu plain frontal; farthest eye-outline centre %.3f face widths from a detector eye\n",
      faces, frontal, worstEye);
}

}  // namespace
}  // namespace Pellucor
