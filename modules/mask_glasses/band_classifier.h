// What the mask and glasses classifiers share: loading their network, their thread count
// and one inference on a grey band of the chip.
#ifndef PELLUCOR_MASK_GLASSES_BAND_CLASSIFIER_H_
#define PELLUCOR_MASK_GLASSES_BAND_CLASSIFIER_H_

#include <cstdint>

#include <opencv2/core.hpp>

#include "net.h"

namespace Pellucor {

struct BandSpec {
  cv::Rect region;  // in chip pixels
  float mean;
  float factor;  // applied after the mean is subtracted
};

void loadClassifierNetwork(ncnn::Net& net, const unsigned char* param, std::uint32_t paramLength,
                           const unsigned char* weights, std::uint32_t weightLength);

// The thread count of the mask, glasses, blink and spoof networks: 4 on any machine,
// lowered by OMP_NUM_THREADS only.
int classifierThreadCount();

// Runs the network on the chip's band turned grey; false when it yields fewer than two
// outputs. Throws cv::Exception when the chip does not contain the band.
bool classifyBand(const ncnn::Net& net, int numThreads, const cv::Mat& chip, const BandSpec& band, float& o0,
                  float& o1);

}  // namespace Pellucor

#endif  // PELLUCOR_MASK_GLASSES_BAND_CLASSIFIER_H_
