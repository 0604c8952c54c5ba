// The facade's per-face operations: the aligned chip, mask and glasses labels, head
// orientation, chip quality and writing a chip to a file; and the getters of the
// components they use first.
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "facade/sdk_impl.h"
#include "face_recognizer/src/face_recognizer.h"
#include "mask_glasses/glasses_detector.h"
#include "mask_glasses/mask_detector.h"
#include "qz_sdk.h"

namespace Pellucor {

namespace {

constexpr int kChipSide = FaceRecognizer::kChipSide;
// The alignment reads the first five landmarks and nothing else of the face.
constexpr std::size_t kAlignedLandmarks = 5;

// Whether `face` aligns exactly as the landmarks `kept` did: the same bits, so that a NaN
// matches itself and -0 does not match 0.
bool alignsAs(const FaceBoxAndLandmarks& face, const std::vector<Point<float>>& kept) {
  if (face.landmarks.size() < kAlignedLandmarks || kept.size() != kAlignedLandmarks) return false;
  for (std::size_t i = 0; i < kAlignedLandmarks; ++i) {
    if (std::memcmp(&face.landmarks[i].x, &kept[i].x, sizeof(float)) != 0 ||
        std::memcmp(&face.landmarks[i].y, &kept[i].y, sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

bool withoutMarginsAtScaleOne(int marginLeft, int marginTop, int marginRight, int marginBottom, float scale) {
  return marginLeft == 0 && marginTop == 0 && marginRight == 0 && marginBottom == 0 && scale == 1.0f;
}

}  // namespace

ErrorCode SDK::Impl::alignedChip(const FaceBoxAndLandmarks& face, cv::Mat& chip) {
  if (lastChip.empty() || !alignsAs(face, lastChipLandmarks)) {
    cv::Mat aligned;
    const ErrorCode result = getFaceRecognizer()->alignFace(image, face, aligned, 0, 0, 0, 0, 1.0f);
    if (result != SUCCESS) return result;
    lastChip = aligned;
    lastChipLandmarks.assign(face.landmarks.begin(), face.landmarks.begin() + kAlignedLandmarks);
  }
  chip = lastChip;
  return SUCCESS;
}

void SDK::Impl::forgetAlignedChip() {
  lastChip.release();
  lastChipLandmarks.clear();
}

FaceRecognizer* SDK::Impl::getFaceRecognizer() {
  return faceRecognizer.getOrCreate([this] { return new FaceRecognizer(options, logger); });
}

MaskDetector* SDK::Impl::getMaskDetector() {
  return maskDetector.getOrCreate([] { return new MaskDetector(); });
}

GlassesDetector* SDK::Impl::getGlassesDetector() {
  return glassesDetector.getOrCreate([] { return new GlassesDetector(); });
}

ErrorCode SDK::extractAlignedFace(const FaceBoxAndLandmarks& face, std::uint8_t* chip, int marginLeft,
                                  int marginTop, int marginRight, int marginBottom, float scale) {
  cv::Size size;
  if (chip == nullptr ||
      !FaceRecognizer::chipSize(marginLeft, marginTop, marginRight, marginBottom, scale, size)) {
    return OPERATION_FAILED;
  }
  // The caller's buffer, seen through this header.
  cv::Mat out(size, CV_8UC3, chip);
  if (withoutMarginsAtScaleOne(marginLeft, marginTop, marginRight, marginBottom, scale)) {
    cv::Mat kept;
    const ErrorCode aligned = impl->alignedChip(face, kept);
    if (aligned == SUCCESS) kept.copyTo(out);
    return aligned;
  }
  return impl->getFaceRecognizer()->alignFace(impl->image, face, out, marginLeft, marginTop, marginRight,
                                              marginBottom, scale);
}

ErrorCode SDK::detectMask(const FaceBoxAndLandmarks& face, MaskLabel& label, float& score) {
  cv::Mat chip;
  const ErrorCode aligned = impl->alignedChip(face, chip);
  if (aligned != SUCCESS) return aligned;
  return impl->getMaskDetector()->detectMask(chip, label, score);
}

ErrorCode SDK::detectGlasses(const FaceBoxAndLandmarks& face, GlassesLabel& label) {
  cv::Mat chip;
  const ErrorCode aligned = impl->alignedChip(face, chip);
  if (aligned != SUCCESS) return aligned;
  return impl->getGlassesDetector()->detectGlasses(chip, label);
}

ErrorCode SDK::estimateHeadOrientation(const FaceBoxAndLandmarks& face, float& yaw, float& pitch,
                                       float& roll) {
  return impl->getFaceRecognizer()->estimateHeadOrientation(face, impl->image.cols, impl->image.rows, yaw,
                                                            pitch, roll);
}

ErrorCode SDK::estimateFaceImageQuality(std::uint8_t* chip, float& quality) {
  if (chip == nullptr) return OPERATION_FAILED;
  cv::Mat view(kChipSide, kChipSide, CV_8UC3, chip);
  return impl->getFaceRecognizer()->estimateFaceImageQuality(view, quality);
}

void SDK::saveFaceImage(std::uint8_t* chip, std::string name) {
  if (chip == nullptr) return;
  // The swap is written back into the caller's buffer, which then holds BGR.
  cv::Mat view(kChipSide, kChipSide, CV_8UC3, chip);
  cv::cvtColor(view, view, cv::COLOR_BGR2RGB);
  cv::imwrite(name + ".jpg", view);
}

}  // namespace Pellucor
