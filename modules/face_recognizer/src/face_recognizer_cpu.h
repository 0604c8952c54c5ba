// Runs the embedded recognition network on a face chip.
#ifndef PELLUCOR_FACE_RECOGNIZER_FACE_RECOGNIZER_CPU_H_
#define PELLUCOR_FACE_RECOGNIZER_FACE_RECOGNIZER_CPU_H_

#include <opencv2/core.hpp>

#include "net.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class FaceRecognizerCPU {
 public:
  explicit FaceRecognizerCPU(const ConfigurationOptions& options);
  ~FaceRecognizerCPU();

  FaceRecognizerCPU(const FaceRecognizerCPU&) = delete;
  FaceRecognizerCPU& operator=(const FaceRecognizerCPU&) = delete;

  // Sets faceprint.featureVector to the raw network output (not normalised); on
  // OPERATION_FAILED (not an 8-bit 3-channel chip, or no network output) it is left empty.
  ErrorCode getFaceFeatureVector(const cv::Mat& chip, Faceprint& faceprint);

  int threadCount() const { return numThreads; }
  const char* outputBlob() const { return outputBlobName; }

 private:
  ncnn::Net net;
  int numThreads;
  // "fc1" (128 values), or the 512-value embedding before it when QZV4 templates are
  // projected to 250 values.
  const char* outputBlobName;
};

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_RECOGNIZER_FACE_RECOGNIZER_CPU_H_
