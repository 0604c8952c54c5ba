// Single-stage anchor-based face detector on the embedded mnet_25_opt network.
//
// The image is scaled so that the smallest face the caller cares about becomes 16 pixels
// high, the size of the smallest anchor. Proposals from the three strides are scaled back,
// filtered by size, sorted by score, thinned by non-maximum suppression and clamped into the
// image. Nothing changes after construction; every call makes its own extractor and lists.
#ifndef PELLUCOR_FACE_DETECTOR_FACE_DETECTOR_CPU_H_
#define PELLUCOR_FACE_DETECTOR_FACE_DETECTOR_CPU_H_

#include <memory>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "face_detector/face_object.h"
#include "net.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class FaceDetectorCPU {
 public:
  // `options` must outlive the detector: the detection mode is read through the options
  // pointer at every proposal.
  FaceDetectorCPU(const ConfigurationOptions& options, const std::shared_ptr<spdlog::logger>& logger);
  ~FaceDetectorCPU();

  FaceDetectorCPU(const FaceDetectorCPU&) = delete;
  FaceDetectorCPU& operator=(const FaceDetectorCPU&) = delete;

  // `image` is 8-bit RGB with rows stored without gaps. OPERATION_FAILED, with `faces`
  // untouched, when its shorter side is under 20 pixels.
  ErrorCode detectFaces(const cv::Mat& image, std::vector<FaceBoxAndLandmarks>& faces);

 private:
  friend class FaceDetectorCPUPeer;  // tests

  // Corners (x0, y0, x1, y1) of one anchor centred on the first cell.
  struct Anchor {
    float x0, y0, x1, y1;
  };

  // The network's input size for a width x height image, and the factor from input pixels
  // back to image pixels. False when the image is too small to search.
  bool inputSize(int width, int height, int* inputWidth, int* inputHeight, double* backScale) const;

  // The RGB image scaled bilinearly to the network's input, as float planes of raw values.
  static ncnn::Mat packInput(const cv::Mat& image, int inputWidth, int inputHeight);

  // The picked proposal as a result record, its box clamped into the image.
  static FaceBoxAndLandmarks toFace(const FaceObject& obj, int width, int height);

  static std::vector<Anchor> generate_anchors(int base, const std::vector<float>& ratios,
                                              const std::vector<float>& scales);
  void generate_proposals(const std::vector<Anchor>& anchors, int stride, const ncnn::Mat& scores,
                          const ncnn::Mat& boxes, const ncnn::Mat& landmarks, float threshold,
                          std::vector<FaceObject>& proposals, double backScale) const;
  static void qsort_descent_inplace(std::vector<FaceObject>& objects, int left, int right);
  static void qsort_descent_inplace(std::vector<FaceObject>& objects);
  static void nms_sorted_bboxes(const std::vector<FaceObject>& objects, std::vector<int>& picked,
                                float threshold);

  float scoreThreshold;
  float nmsThreshold;
  // -1 with an automatic minimum in VERSATILE mode; in ROBUST mode a quarter of the
  // required face height.
  int minFaceSize;
  bool autoMinFaceSize;
  ncnn::Net net;
  int numThreads;
  const ConfigurationOptions* options;
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace Pellucor

#endif  // PELLUCOR_FACE_DETECTOR_FACE_DETECTOR_CPU_H_
