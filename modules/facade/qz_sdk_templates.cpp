// Template operations of the facade: templates from chips, from detected faces and from the
// largest face of the current image, and the JSON form.
#include <utility>

#include <opencv2/core.hpp>

#include "facade/sdk_impl.h"
#include "face_recognizer/src/face_recognizer.h"
#include "matcher/dbManager.h"
#include "qz_sdk.h"

namespace Pellucor {
namespace {

constexpr int kChipSide = FaceRecognizer::kChipSide;

}  // namespace

int SDK::Impl::populateFaceprintMeta(Faceprint& faceprint) {
  FaceRecognizer* recognizer = getFaceRecognizer();
  faceprint.sdkVersion = SDK::getVersion();
  faceprint.modelName = recognizer->getModelName();
  recognizer->getModelOptions(faceprint.modelOptions);
  return 0;
}

ErrorCode SDK::getFaceFeatureVector(std::uint8_t* chip, Faceprint& faceprint) {
  // Refused like the chip operations of the face facade, before the template is touched.
  if (chip == nullptr) return OPERATION_FAILED;
  // Wraps the caller's bytes; the recognizer only reads them.
  const cv::Mat image(kChipSide, kChipSide, CV_8UC3, chip);
  impl->populateFaceprintMeta(faceprint);
  return impl->getFaceRecognizer()->getFaceFeatureVector(image, faceprint);
}

ErrorCode SDK::getFaceFeatureVector(const FaceBoxAndLandmarks& face, Faceprint& faceprint) {
  cv::Mat chip;
  const ErrorCode aligned = impl->alignedChip(face, chip);
  if (aligned != SUCCESS) return aligned;
  // Continuous, kChipSide square: the layout of a caller's chip. The recognizer only reads it.
  return getFaceFeatureVector(chip.data, faceprint);
}

ErrorCode SDK::getLargestFaceFeatureVector(Faceprint& faceprint) {
  FaceBoxAndLandmarks face{};
  bool found = false;
  // Only `found` matters: an image too small to search simply holds no face.
  detectLargestFace(face, found);
  if (!found) return NO_FACE_FOUND;
  return getFaceFeatureVector(face, faceprint);
}

ErrorCode SDK::getFaceFeatureVectors(std::vector<std::uint8_t*>& chips, std::vector<Faceprint>& faceprints) {
  faceprints.clear();
  faceprints.resize(chips.size());
  // A null chip leaves its slot default-made and fails the batch; the other chips still get
  // their templates, at their own indices.
  ErrorCode result = SUCCESS;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    if (getFaceFeatureVector(chips[i], faceprints[i]) != SUCCESS) result = OPERATION_FAILED;
  }
  return result;
}

std::string SDK::faceprintToJson(const Faceprint& faceprint) { return DbManager::faceprintToJson(faceprint); }

ErrorCode SDK::jsonToFaceprint(const std::string& text, Faceprint& faceprint) {
  return DbManager::jsonToFaceprint(text, faceprint);
}

}  // namespace Pellucor
