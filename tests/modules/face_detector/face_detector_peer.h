// Reaches the detector's private steps and settings for the tests.
#ifndef PELLUCOR_TESTS_FACE_DETECTOR_PEER_H_
#define PELLUCOR_TESTS_FACE_DETECTOR_PEER_H_

#include <vector>

#include "face_detector/face_detector_cpu.h"

namespace Pellucor {

// Every method is static and forwards to a FaceDetectorCPU member, taking the detector by const
// reference where one is needed, so tests can call single internal steps without running the
// network.
class FaceDetectorCPUPeer {
 public:
  using Anchor = FaceDetectorCPU::Anchor;

  static float scoreThreshold(const FaceDetectorCPU& d) { return d.scoreThreshold; }
  static float nmsThreshold(const FaceDetectorCPU& d) { return d.nmsThreshold; }
  static int minFaceSize(const FaceDetectorCPU& d) { return d.minFaceSize; }
  static bool autoMinFaceSize(const FaceDetectorCPU& d) { return d.autoMinFaceSize; }
  static int numThreads(const FaceDetectorCPU& d) { return d.numThreads; }

  // Returns whether an image of width × height can be searched; on success the out-pointers
  // receive the network input size and backScale, the factor that maps network coordinates back to
  // the image (the tests expect 1.25 for 640 × 480 at smallest face 20).
  static bool inputSize(const FaceDetectorCPU& d, int width, int height, int* inputWidth, int* inputHeight,
                        double* backScale) {
    return d.inputSize(width, height, inputWidth, inputHeight, backScale);
  }
  static std::vector<Anchor> anchors(const std::vector<float>& scales) {
    // Base size 16 and the single ratio 1.0 give one square anchor per scale, side 16 × scale,
    // centred on the first cell: scales {2, 1} give sides 32 and 16.
    return FaceDetectorCPU::generate_anchors(16, {1.0f}, scales);
  }
  static void proposals(const FaceDetectorCPU& d, const std::vector<Anchor>& anchors, int stride,
                        const ncnn::Mat& scores, const ncnn::Mat& boxes, const ncnn::Mat& landmarks,
                        float threshold, std::vector<FaceObject>& out, double backScale) {
    d.generate_proposals(anchors, stride, scores, boxes, landmarks, threshold, out, backScale);
  }
  static void sort(std::vector<FaceObject>& objects) { FaceDetectorCPU::qsort_descent_inplace(objects); }
  // Returns the kept indices instead of filling an out-parameter; objects are expected in
  // descending score order first, as sort() leaves them.
  static std::vector<int> nms(const std::vector<FaceObject>& objects, float threshold) {
    std::vector<int> picked;
    FaceDetectorCPU::nms_sorted_bboxes(objects, picked, threshold);
    return picked;
  }
  static FaceBoxAndLandmarks toFace(const FaceObject& obj, int width, int height) {
    return FaceDetectorCPU::toFace(obj, width, height);
  }
};

}  // namespace Pellucor

#endif  // PELLUCOR_TESTS_FACE_DETECTOR_PEER_H_
