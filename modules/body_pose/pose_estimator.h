// Finds the 17 body key points of one person in an RGB image with a heat-map network read
// from the model archive "body_pose_estimator_v1.pellucor" in modelsPath, and draws them
// as a skeleton.
#ifndef PELLUCOR_BODY_POSE_POSE_ESTIMATOR_H_
#define PELLUCOR_BODY_POSE_POSE_ESTIMATOR_H_

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "net.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class PoseEstimator {
 public:
  // Throws std::runtime_error when the model file is missing, is no zip archive, or lacks
  // an entry of the network.
  explicit PoseEstimator(const ConfigurationOptions& options);
  ~PoseEstimator();

  PoseEstimator(const PoseEstimator&) = delete;
  PoseEstimator& operator=(const PoseEstimator&) = delete;

  // `image`: 8-bit 3-channel RGB. One key point per named heat-map channel, in image
  // pixels; none for an empty image or when the network yields nothing.
  void estimate(const cv::Mat& image, std::vector<Landmark>& points);

  // Draws the skeleton (red in RGB) and the points (green) whose scores reach 0.2 into
  // the pixels of `image`. Pairs whose points are not in the list are skipped.
  void draw(const cv::Mat& image, const std::vector<Landmark>& points);

  unsigned int threadCount() const { return numThreads; }

  // modelsPath followed by "/body_pose_estimator_v1.pellucor", nothing inserted or removed.
  static std::string modelFileName(const ConfigurationOptions& options);
  // The resized image as the network's input, with the network's means and factor.
  static ncnn::Mat prepareInput(const cv::Mat& image);
  // The first strict maximum of each map (row-major, starting from 0), scaled to an image
  // of the given size. Only the first 17 channels are read.
  static void keyPointsFromHeatMaps(const ncnn::Mat& maps, int imageWidth, int imageHeight,
                                    std::vector<Landmark>& points);

  static const std::vector<std::string> joints;
  static const std::vector<std::pair<int, int>> joint_pairs;

 private:
  ncnn::Net net;
  unsigned int numThreads;
};

}  // namespace Pellucor

#endif  // PELLUCOR_BODY_POSE_POSE_ESTIMATOR_H_
