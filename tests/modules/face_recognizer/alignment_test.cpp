/*
 * Tests FaceRecognizer::alignFace, which warps an image so five landmarks land on a fixed 112 ×
 * 112 template, widened by margins and multiplied by a scale. One recognizer with default options
 * is built per suite and shared by all tests. Synthetic images carry a white dot at each landmark,
 * so a bright pixel at a template position in the chip shows the landmark landed there. Further
 * tests cover writing into a caller's buffer, black fill for chip parts outside the image, and
 * failures that leave the buffer untouched.
 */
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "face_recognizer/src/face_recognizer.h"

namespace Pellucor {
namespace {

// Template landmark positions in 112 × 112 chip coordinates; the tests expect landmark i of a face
// to land on point i.
const cv::Point2f kTemplate[5] = {{38.2946f, 51.6963f},
                                  {73.5318f, 51.5014f},
                                  {56.0252f, 71.7366f},
                                  {41.5493f, 92.3655f},
                                  {70.7299f, 92.2041f}};

class AlignmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { recognizer = new FaceRecognizer(ConfigurationOptions(), logger); }
  static void TearDownTestSuite() {
    delete recognizer;
    recognizer = nullptr;
  }

  // A black image with a white dot at each landmark, the landmarks being the template
  // turned by 12 degrees, doubled and moved, so the alignment has a real transform to undo.
  static FaceBoxAndLandmarks dottedFace(cv::Mat& image) {
    // Dots of radius 7 leave room for rounding and interpolation, so each still covers its
    // template pixel after the warp.
    image = cv::Mat::zeros(480, 640, CV_8UC3);
    FaceBoxAndLandmarks face;
    const float angle = 12.0f * static_cast<float>(CV_PI) / 180.0f;
    for (const cv::Point2f& t : kTemplate) {
      const float x = 2.0f * (std::cos(angle) * t.x - std::sin(angle) * t.y) + 200.0f;
      const float y = 2.0f * (std::sin(angle) * t.x + std::cos(angle) * t.y) + 100.0f;
      face.landmarks.push_back({x, y});
      cv::circle(image, cv::Point(cvRound(x), cvRound(y)), 7, cv::Scalar::all(255), cv::FILLED);
    }
    return face;
  }

  static std::shared_ptr<spdlog::logger> logger;
  static FaceRecognizer* recognizer;
};

std::shared_ptr<spdlog::logger> AlignmentTest::logger;
FaceRecognizer* AlignmentTest::recognizer = nullptr;

struct ChipCase {
  int left, top, right, bottom;
  float scale;
  int width, height;
};

TEST_F(AlignmentTest, ChipSizeAndLandmarkPlacementFollowMarginsAndScale) {
  cv::Mat image;
  const FaceBoxAndLandmarks face = dottedFace(image);
  // Chip side = round((112 + the two margins) × scale): (112 + 2) × 1.5 = 171, and top 20 plus
  // bottom 5 give 137 rows.
  const ChipCase cases[] = {
      {0, 0, 0, 0, 1.0f, 112, 112}, {10, 0, 10, 0, 1.0f, 132, 112}, {0, 0, 0, 0, 2.0f, 224, 224},
      {0, 0, 0, 0, 0.5f, 56, 56},   {1, 1, 1, 1, 1.5f, 171, 171},   {0, 20, 0, 5, 1.0f, 112, 137},
  };
  for (const ChipCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << "," << c.top << "," << c.right << "," << c.bottom << " x"
                                    << c.scale);
    cv::Mat chip;
    ASSERT_EQ(recognizer->alignFace(image, face, chip, c.left, c.top, c.right, c.bottom, c.scale), SUCCESS);
    EXPECT_EQ(chip.cols, c.width);
    EXPECT_EQ(chip.rows, c.height);
    EXPECT_EQ(chip.type(), CV_8UC3);
    // Each dot lands on its template point, moved by the left and top margins and scaled.
    for (const cv::Point2f& t : kTemplate) {
      // Template point t lands at (margin + t) × scale: the margin shifts before the scale
      // applies.
      const int x = cvRound((c.left + t.x) * c.scale);
      const int y = cvRound((c.top + t.y) * c.scale);
      EXPECT_GT(chip.at<cv::Vec3b>(y, x)[0], 200) << "template point " << t.x << "," << t.y;
    }
    // Far from any dot the chip is black.
    EXPECT_EQ(chip.at<cv::Vec3b>(cvRound(5 * c.scale), cvRound(5 * c.scale))[0], 0);
  }
}

TEST_F(AlignmentTest, WritesIntoTheCallersBufferInPlace) {
  cv::Mat image;
  const FaceBoxAndLandmarks face = dottedFace(image);
  std::vector<unsigned char> buffer(112 * 112 * 3, 0x5A);
  cv::Mat out(112, 112, CV_8UC3, buffer.data());
  ASSERT_EQ(recognizer->alignFace(image, face, out, 0, 0, 0, 0, 1.0f), SUCCESS);
  // The preallocated 112 × 112 matrix matches the chip size, and alignFace writes through it: the
  // data pointer stays on the caller's vector.
  EXPECT_EQ(out.data, buffer.data());
  // Background is now black, the dot of the nose tip white.
  EXPECT_EQ(buffer[0], 0);
  // The nose-tip template point (56.03, 71.74) rounds to column 56, row 72, at three bytes per
  // pixel.
  const size_t nose = (72 * 112 + 56) * 3;
  EXPECT_GT(buffer[nose], 200);
}

TEST_F(AlignmentTest, ChipPartsOutsideTheImageAreBlack) {
  const cv::Mat image(300, 300, CV_8UC3, cv::Scalar::all(255));
  FaceBoxAndLandmarks face;
  // The template moved 40 pixels left: the chip's left columns come from outside the image.
  for (const cv::Point2f& t : kTemplate) face.landmarks.push_back({t.x - 40.0f, t.y + 50.0f});
  cv::Mat chip;
  ASSERT_EQ(recognizer->alignFace(image, face, chip, 0, 0, 0, 0, 1.0f), SUCCESS);
  // The landmarks are the template shifted, so column 10 maps to image x −30, left of the image,
  // and is black; column 100 lies inside the white image.
  EXPECT_EQ(chip.at<cv::Vec3b>(56, 10), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(chip.at<cv::Vec3b>(56, 100), cv::Vec3b(255, 255, 255));
}

TEST_F(AlignmentTest, UnusableFacesFailAndLeaveTheBufferAlone) {
  const cv::Mat image(200, 200, CV_8UC3, cv::Scalar::all(128));
  FaceBoxAndLandmarks coincident;
  coincident.landmarks.assign(5, Point<float>{60.0f, 70.0f});
  FaceBoxAndLandmarks tooFew;
  for (int i = 0; i < 3; ++i) tooFew.landmarks.push_back({kTemplate[i].x, kTemplate[i].y});
  FaceBoxAndLandmarks good;
  for (const cv::Point2f& t : kTemplate) good.landmarks.push_back({t.x, t.y});

  // Degenerate landmarks, too few of them, and chip sizes that are zero, negative, NaN or beyond
  // int range must all fail: 112 − 200 is a negative width, 112 × 1e30 overflows an int, and
  // INT_MAX plus 112 overflows the margin sum.
  struct Case {
    const char* what;
    const FaceBoxAndLandmarks& face;
    int left;
    float scale;
  } cases[] = {{"five coincident landmarks", coincident, 0, 1.0f},
               {"three landmarks", tooFew, 0, 1.0f},
               {"chip without pixels", good, 0, 0.0f},
               {"negative chip width", good, -200, 1.0f},
               {"scale not a number", good, 0, std::numeric_limits<float>::quiet_NaN()},
               {"chip wider than an int", good, 0, 1e30f},
               {"margin sum beyond an int", good, std::numeric_limits<int>::max(), 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> buffer(112 * 112 * 3, 0xAB);
    cv::Mat out(112, 112, CV_8UC3, buffer.data());
    EXPECT_EQ(recognizer->alignFace(image, c.face, out, c.left, 0, 0, 0, c.scale), OPERATION_FAILED);
    EXPECT_EQ(out.data, buffer.data());
    // Every byte keeps its 0xAB fill and the data pointer stays put, so a failed call leaves the
    // caller's buffer as it was.
    EXPECT_EQ(std::vector<unsigned char>(buffer.size(), 0xAB), buffer);
  }
}

}  // namespace
}  // namespace Pellucor
