/*
 * Turns a face chip into a template. The constructor creates one network worker and, when
 * matchSpeedOpt is set, enables packing and, for QZV4, loads the projection matrix from the
 * embedded TIFF. getFaceFeatureVector runs the worker, projects if enabled, scales to unit length,
 * then packs. The worker picks its output blob by the same condition as usePca, so the
 * projection's input width matches.
 */
#include "face_recognizer/src/face_recognizer.h"

#include <cmath>
#include <cstdio>
#include <fstream>

#include <Eigen/Core>
#include <opencv2/imgcodecs.hpp>

#include "embedded_models.h"
#include "face_recognizer/src/face_recognizer_cpu.h"
#include "face_recognizer/src/template_packing.h"

namespace Pellucor {

namespace {

// The image reader takes files only, so the embedded TIFF goes through a temporary file,
// which is removed once read. Any failure leaves the matrix empty.
cv::Mat loadProjectionMatrix() {
  const std::string path = cv::tempfile(".tiff");
  {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(pca_250d_tiff), pca_250d_tiff_len);
  }
  // IMREAD_UNCHANGED keeps the stored float depth; the default flag would convert to 8-bit colour.
  cv::Mat matrix = cv::imread(path, cv::IMREAD_UNCHANGED);
  std::remove(path.c_str());
  return matrix;
}

}  // namespace

FaceRecognizer::FaceRecognizer(const ConfigurationOptions& options,
                               const std::shared_ptr<spdlog::logger>& logger)
    : logger(logger),
      recognitionModel(options.recognitionModel),
      usePca(false),
      quantize(false),
      gpuRecognizer(nullptr),
      cpuRecognizer(nullptr) {
  FaceRecognizerCPU* worker = new FaceRecognizerCPU(options);
  (options.useGpu ? gpuRecognizer : cpuRecognizer) = worker;
  if (!options.matchSpeedOpt) return;
  quantize = true;
  usePca = recognitionModel == QZV4;
  if (usePca) pca = loadProjectionMatrix();
}

FaceRecognizer::~FaceRecognizer() {
  delete gpuRecognizer;
  delete cpuRecognizer;
  pca.release();
}

ErrorCode FaceRecognizer::getFaceFeatureVector(const cv::Mat& chip, Faceprint& faceprint) {
  FaceRecognizerCPU* worker = gpuRecognizer != nullptr ? gpuRecognizer : cpuRecognizer;
  worker->getFaceFeatureVector(chip, faceprint);
  std::vector<float>& values = faceprint.featureVector;
  // An empty raw vector means the network produced nothing; that is no template.
  if (values.empty()) return OPERATION_FAILED;

  if (usePca) {
    // The row is a view over the vector's storage. The product is a new matrix, so assigning it
    // back does not overwrite its own input.
    const cv::Mat row(1, static_cast<int>(values.size()), CV_32F, values.data());
    const cv::Mat projected = pca * row.t();
    values.assign(projected.begin<float>(), projected.end<float>());
  }

  const float sumOfSquares = dotProduct(values, values);
  // Example: [3, 4] gives a sum of squares of 25 and a factor of 0.2, so the result is [0.6, 0.8].
  const float factor = 1.0f / std::sqrt(sumOfSquares);
  for (float& v : values) v *= factor;

  // Packing halves the slot count: 250 projected values become 125 slots, and 128 lite values
  // become 64.
  if (quantize) packTemplate(values);
  return SUCCESS;
}

float FaceRecognizer::dotProduct(const std::vector<float>& a, const std::vector<float>& b) {
  // Only the shorter length is compared, so an empty input gives 0.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n == 0) return 0.0f;
  const Eigen::Map<const Eigen::VectorXf> x(a.data(), static_cast<Eigen::Index>(n));
  const Eigen::Map<const Eigen::VectorXf> y(b.data(), static_cast<Eigen::Index>(n));
  return x.dot(y);
}

std::string FaceRecognizer::getModelName() const { return recognitionModel == LITE ? "lite" : "qzv4"; }

void FaceRecognizer::getModelOptions(ModelOptions& options) const {
  options.matchSpeedOpt = usePca || quantize;
}

}  // namespace Pellucor
