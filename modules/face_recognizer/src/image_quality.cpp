// Chip quality: how much low-frequency detail the chip holds relative to its brightness.
#include "face_recognizer/src/image_quality.h"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "face_recognizer/src/face_recognizer.h"

namespace Pellucor {

float qualityFromDetailRatio(float ratio) {
  return 1.0f / (1.0f + std::exp(-8.4763975f * (std::log(ratio) - 3.6162593f)));
}

ErrorCode FaceRecognizer::estimateFaceImageQuality(cv::Mat& chip, float& quality) const {
  cv::Mat grey;
  cv::cvtColor(chip, grey, cv::COLOR_RGB2GRAY);
  cv::Mat values;
  grey.convertTo(values, CV_32F, 1.0 / 255.0);
  cv::Mat coefficients;
  cv::dct(values, coefficients);

  // The low-frequency corner of the coefficient plane, edges included.
  cv::Mat mask = cv::Mat::zeros(coefficients.size(), CV_32F);
  const std::vector<cv::Point> corner = {{0, 0}, {0, 61}, {61, 0}};
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{corner}, cv::Scalar(1.0), cv::LINE_8, 0);

  cv::Mat kept = cv::abs(coefficients.mul(mask));
  cv::pow(kept, 0.5, kept);
  const float constant = kept.at<float>(0, 0);
  const float sum = static_cast<float>(cv::sum(kept)[0]);
  quality = qualityFromDetailRatio(sum / constant);
  return SUCCESS;
}

}  // namespace Pellucor
