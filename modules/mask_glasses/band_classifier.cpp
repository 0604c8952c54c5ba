#include "mask_glasses/band_classifier.h"

#include <opencv2/imgproc.hpp>

#include "util/thread_count.h"

namespace Pellucor {

void loadClassifierNetwork(ncnn::Net& net, const unsigned char* param, std::uint32_t paramLength,
                           const unsigned char* weights, std::uint32_t weightLength) {
  // A failed load is not fatal here: inference then yields no outputs, which the
  // classification reports.
  net.load_param_mem(reinterpret_cast<const char*>(param), paramLength);
  net.load_model(weights, weightLength);
}

int classifierThreadCount() { return static_cast<int>(inferenceThreadCount(4, HardwareLimit::kNone)); }

bool classifyBand(const ncnn::Net& net, int numThreads, const cv::Mat& chip, const BandSpec& band, float& o0,
                  float& o1) {
  ncnn::Extractor extractor = net.create_extractor();
  extractor.set_num_threads(numThreads);
  extractor.set_light_mode(true);

  cv::Mat grey;
  cv::cvtColor(chip(band.region), grey, cv::COLOR_RGB2GRAY);
  ncnn::Mat input = ncnn::Mat::from_pixels(grey.data, ncnn::Mat::PIXEL_GRAY, grey.cols, grey.rows,
                                           static_cast<int>(grey.step[0]));
  input.substract_mean_normalize(&band.mean, &band.factor);

  ncnn::Mat output;
  if (extractor.input("data", input) != 0 || extractor.extract("hybridsequential0_dense1_fwd", output) != 0 ||
      output.total() < 2) {
    return false;
  }
  // Two raw scores; the callers compare them directly, without a softmax.
  o0 = output[0];
  o1 = output[1];
  return true;
}

}  // namespace Pellucor
