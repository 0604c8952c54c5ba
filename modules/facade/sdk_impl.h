// The private state of an SDK instance: the current image, the options copy, the logger
// and the ten component slots. Not installed; the facade's source files include it.
//
// Each getter returns its slot's component, creating it on first use:
//
//   FaceDetector* SDK::Impl::getFaceDetector() {
//     return faceDetector.getOrCreate([this] { return new FaceDetector(options, logger); });
//   }
//
// A component freed by something other than delete passes its release function as the
// second argument of getOrCreate. Each getter is defined beside the facade operations that
// first use its component; only those translation units need the complete type.
#ifndef PELLUCOR_SDK_IMPL_H_
#define PELLUCOR_SDK_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "facade/component_slot.h"
#include "qz_sdk.h"

namespace Pellucor {

class ObjectDetector;
class PoseEstimator;
class FaceDetector;
class FaceRecognizer;
class AgePredictor;
class Liveness;
class Spoof;
class FaceLandmark;
class MaskDetector;
class GlassesDetector;
class Matcher;

struct SDK::Impl {
  // Throws std::runtime_error, before anything is logged, when the options ask for the GPU.
  explicit Impl(const ConfigurationOptions& options);
  // Frees the components in slot order, while the options they refer to live.
  ~Impl();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Image intake behind SDK::setImage; the current image stays as it was on any failure.
  ErrorCode setImage(std::uint8_t* pixels, std::uint16_t width, std::uint16_t height, ColorCode colorCode);
  ErrorCode setImage(const std::string& path);

  // The chip of `face` in the current image with no margins at scale 1. A face is aligned
  // only when it is not the one aligned last, so the classifiers, the chip extraction and the
  // template of one face in one image share one alignment. `chip` then refers to the kept
  // chip: read it, do not write it.
  ErrorCode alignedChip(const FaceBoxAndLandmarks& face, cv::Mat& chip);
  // Every setImage calls it: the kept chip belongs to the image it was cut from.
  void forgetAlignedChip();

  FaceDetector* getFaceDetector();
  FaceRecognizer* getFaceRecognizer();
  MaskDetector* getMaskDetector();
  GlassesDetector* getGlassesDetector();
  Liveness* getLiveness();
  Spoof* getSpoof();
  FaceLandmark* getFaceLandmark();
  PoseEstimator* getPoseEstimator();
  ObjectDetector* getObjectDetector();
  // The process-wide matcher; not held in a slot.
  Matcher* getMatcher();

  static float getMatchProbability(float similarity, bool qzv4);
  // Fills version, model name and model options; always 0.
  int populateFaceprintMeta(Faceprint& faceprint);

  // 8-bit RGB once set; may refer to a caller's buffer (see SDK::setImage).
  cv::Mat image;
  // The chip alignedChip made last, and the five landmarks it was aligned from; empty when
  // none was made from the current image.
  cv::Mat lastChip;
  std::vector<Point<float>> lastChipLandmarks;
  // Components keep references to it, so it outlives every slot.
  ConfigurationOptions options;

  ComponentSlot<ObjectDetector> objectDetector;
  ComponentSlot<PoseEstimator> poseEstimator;
  ComponentSlot<FaceDetector> faceDetector;
  ComponentSlot<FaceRecognizer> faceRecognizer;
  // Never filled; kept so the holder frees one should it ever be set.
  ComponentSlot<AgePredictor> agePredictor;
  ComponentSlot<Liveness> liveness;
  ComponentSlot<Spoof> spoof;
  ComponentSlot<FaceLandmark> faceLandmark;
  ComponentSlot<MaskDetector> maskDetector;
  ComponentSlot<GlassesDetector> glassesDetector;

  // The instance's own colour console logger, not registered with spdlog; the components
  // that log hold a share of it.
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace Pellucor

#endif  // PELLUCOR_SDK_IMPL_H_
