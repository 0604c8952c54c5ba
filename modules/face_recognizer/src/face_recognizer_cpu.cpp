#include "face_recognizer/src/face_recognizer_cpu.h"

#include "embedded_models.h"
#include "face_recognizer/src/face_recognizer.h"
#include "util/thread_count.h"

namespace Pellucor {

FaceRecognizerCPU::FaceRecognizerCPU(const ConfigurationOptions& options)
    : numThreads(0), outputBlobName("fc1") {
  net.load_param_mem(reinterpret_cast<const char*>(mobilefacenet_param), mobilefacenet_param_len);
  net.load_model(mobilefacenet_bin, mobilefacenet_bin_len);
  numThreads = static_cast<int>(inferenceThreadCount(options.recognitionModel == LITE ? 4 : 8));
  // The projection of reduced QZV4 templates needs 512 inputs; "fc1" has only 128. The
  // condition is the recognizer's own for projecting, so the two always agree.
  if (options.recognitionModel == QZV4 && options.matchSpeedOpt) outputBlobName = "conv_6dw7_7_batchnorm";
}

FaceRecognizerCPU::~FaceRecognizerCPU() { net.clear(); }

ErrorCode FaceRecognizerCPU::getFaceFeatureVector(const cv::Mat& chip, Faceprint& faceprint) {
  ncnn::Extractor extractor = net.create_extractor();
  extractor.set_num_threads(numThreads);
  extractor.set_light_mode(true);

  // The network normalises its own input; it takes the raw 8-bit values.
  std::vector<float>& values = faceprint.featureVector;
  values.clear();
  if (chip.empty() || chip.type() != CV_8UC3) return OPERATION_FAILED;
  const ncnn::Mat input = ncnn::Mat::from_pixels_resize(chip.data, ncnn::Mat::PIXEL_RGB, chip.cols, chip.rows,
                                                        static_cast<int>(chip.step[0]),
                                                        FaceRecognizer::kChipSide, FaceRecognizer::kChipSide);
  ncnn::Mat output;
  if (extractor.input("data", input) != 0 || extractor.extract(outputBlobName, output) != 0 ||
      output.empty()) {
    return OPERATION_FAILED;
  }

  // Channels may be padded apart in memory, so the values are gathered channel by channel.
  const size_t perChannel = static_cast<size_t>(output.w) * output.h;
  values.reserve(perChannel * output.c);
  for (int q = 0; q < output.c; ++q) {
    const float* channel = static_cast<const float*>(output.data) + q * output.cstep;
    values.insert(values.end(), channel, channel + perChannel);
  }
  return SUCCESS;
}

}  // namespace Pellucor
