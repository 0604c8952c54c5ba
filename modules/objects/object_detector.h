// Finds objects of the 20 VOC classes in an RGB image with the embedded mobilenetv2_yolov3
// network, names the classes and draws detections into an image.
#ifndef PELLUCOR_OBJECTS_OBJECT_DETECTOR_H_
#define PELLUCOR_OBJECTS_OBJECT_DETECTOR_H_

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "net.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class ObjectDetector {
 public:
  explicit ObjectDetector(const ConfigurationOptions& options);
  ~ObjectDetector();

  ObjectDetector(const ObjectDetector&) = delete;
  ObjectDetector& operator=(const ObjectDetector&) = delete;

  // `image`: 8-bit 3-channel RGB. Boxes in pixels of `image`, in the network's order; an
  // empty image, or one too narrow for any input size, gives no boxes.
  void detectMobilenetv2(const cv::Mat& image, std::vector<BoundingBox>& boxes);

  // The class name; "unknown" for a label outside the table.
  std::string getLabelAsString(ObjectLabel label);

  // Draws each box with its caption into the pixels of `image` (shared, not copied). Boxes
  // with a coordinate that is not finite or lies beyond 2^30 pixels are skipped.
  void drawObjects(const cv::Mat& image, const std::vector<BoundingBox>& boxes);

  unsigned int threadCount() const { return numThreads; }

  // The network's input width and height for an image, multiples of 32; 0 when a side
  // would round to nothing. `model` 1 selects the smaller input.
  static cv::Size inputSize(int width, int height, int model);
  // The resized image as the network's input, normalised to about -1 to 1.
  static ncnn::Mat prepareInput(const cv::Mat& image, cv::Size size);
  // One output row (class, probability, left, top, right, bottom as fractions).
  static BoundingBox boxFromRow(const float* row, float imageWidth, float imageHeight);
  // "<class> <percent, one decimal>%".
  static std::string caption(const BoundingBox& box);

 private:
  ncnn::Net net;
  int model;
  unsigned int numThreads;
};

}  // namespace Pellucor

#endif  // PELLUCOR_OBJECTS_OBJECT_DETECTOR_H_
