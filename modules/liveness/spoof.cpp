/*
 * Makes and frees the spoof object and scores one image with it. The image is resized to 256 x 256
 * when needed, then fed as RGB and normalised. The network runs to blob "258", and the first
 * output value becomes the score. Any standard exception raised along the way turns into false.
 */
#include "liveness/spoof.h"

#include <exception>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "embedded_models.h"
#include "mask_glasses/band_classifier.h"

namespace Pellucor {

namespace {
constexpr int kInputSide = 256;
}  // namespace

Spoof* Spoof__create() {
  std::unique_ptr<Spoof> spoof(new Spoof());
  std::unique_ptr<ncnn::Net> net(new ncnn::Net);
  // Not checked: a network that failed to load yields no score, which detection reports.
  net->load_param_mem(reinterpret_cast<const char*>(spoof_param), spoof_param_len);
  net->load_model(spoof_bin, spoof_bin_len);
  spoof->net = net.release();
  return spoof.release();
}

int Spoof__destroy(Spoof* spoof) {
  if (spoof == nullptr) return 1;
  spoof->net->clear();
  delete spoof->net;
  delete spoof;
  return 1;
}

bool Spoof__detect(Spoof* spoof, const cv::Mat& image, float& score) {
  if (spoof == nullptr || image.empty() || image.type() != CV_8UC3) return false;
  try {
    cv::Mat input = image;
    // An image already 256 x 256 is used as it is and shares the caller's data; any other size
    // gets a resized copy.
    if (image.cols != kInputSide || image.rows != kInputSide) {
      cv::resize(image, input, cv::Size(kInputSide, kInputSide), 0, 0, cv::INTER_LINEAR);
    }
    ncnn::Extractor extractor = spoof->net->create_extractor();
    extractor.set_num_threads(classifierThreadCount());
    extractor.set_light_mode(true);
    ncnn::Mat pixels = ncnn::Mat::from_pixels(input.data, ncnn::Mat::PIXEL_RGB, kInputSide, kInputSide,
                                              static_cast<int>(input.step[0]));
    // The embedded network was converted for this normalisation on all three channels.
    static const float kMean[3] = {128.0f, 128.0f, 128.0f};
    static const float kFactor[3] = {0.04f, 0.04f, 0.04f};
    // Each value becomes (p - 128) * 0.04: 0 maps to -5.12 and 255 maps to 5.08.
    pixels.substract_mean_normalize(kMean, kFactor);
    ncnn::Mat output;
    if (extractor.input("input", pixels) != 0 || extractor.extract("258", output) != 0 || output.empty()) {
      return false;
    }
    // Written only after input and extraction both succeed.
    score = output[0];
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Pellucor
