#include "body_pose/pose_estimator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "util/thread_count.h"
#include "util/zip/zip_archive.h"

namespace Pellucor {

namespace {

constexpr int kInputWidth = 192;
constexpr int kInputHeight = 256;

// The network was converted for exactly these single-precision values; they are given by
// their bits because the decimal texts of two of them round to neighbouring floats.
float fromBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

const float kMeans[3] = {fromBits(0x42F4CCCC), fromBits(0x42E911EB), fromBits(0x42CF0F5C)};
const float kFactor = fromBits(0x3B808081);
const float kDrawThreshold = fromBits(0x3E4CCCCD);

// A model file that is missing and one whose networks do not load are the same to a caller:
// there is no model to estimate with, and the slot stays empty for the next call to retry.
const char kNoModelText[] =
    "Unable to open model file. Be sure to run download_models.sh and set the modelsPath correctly";

// True when the parameter text and weights form a network that takes the input blob.
bool loadNetwork(ncnn::Net& net, const std::vector<unsigned char>& param,
                 const std::vector<unsigned char>& weights) {
  if (net.load_param_mem(reinterpret_cast<const char*>(param.data()), param.size()) != 0) return false;
  if (net.load_model(weights.data(), weights.size()) <= 0) return false;
  ncnn::Extractor probe = net.create_extractor();
  return probe.input("data", ncnn::Mat(kInputWidth, kInputHeight, 3)) == 0;
}

}  // namespace

const std::vector<std::string> PoseEstimator::joints = {
    "nose",           "left eye",   "right eye",   "left ear",   "right ear",   "left shoulder",
    "right shoulder", "left elbow", "right elbow", "left wrist", "right wrist", "left hip",
    "right hip",      "left knee",  "right knee",  "left ankle", "right ankle"};

const std::vector<std::pair<int, int>> PoseEstimator::joint_pairs = {
    {0, 1},  {1, 3},  {0, 2},  {2, 4},   {5, 6},   {5, 7},   {7, 9},   {6, 8},
    {8, 10}, {5, 11}, {6, 12}, {11, 12}, {11, 13}, {12, 14}, {13, 15}, {14, 16}};

std::string PoseEstimator::modelFileName(const ConfigurationOptions& options) {
  return options.modelsPath + "/body_pose_estimator_v1.pellucor";
}

PoseEstimator::PoseEstimator(const ConfigurationOptions& options) : numThreads(inferenceThreadCount(8)) {
  const std::string path = modelFileName(options);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error(kNoModelText);
  }
  bool loaded = false;
  try {
    ZipArchive archive(path);
    std::vector<unsigned char> param = archive.extract("model.qz");
    // The text loader reads up to a terminating zero, which the entry does not carry.
    param.push_back('\0');
    const std::vector<unsigned char> weights = archive.extract("data.qz");
    loaded = loadNetwork(net, param, weights);
    archive.close();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Unable to load the body-pose network (entries \"model.qz\" and "
                                         "\"data.qz\"): ") +
                             e.what());
  }
  if (!loaded) {
    net.clear();
    throw std::runtime_error(kNoModelText);
  }
}

PoseEstimator::~PoseEstimator() { net.clear(); }

ncnn::Mat PoseEstimator::prepareInput(const cv::Mat& image) {
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(kInputWidth, kInputHeight), 0, 0, cv::INTER_LINEAR);
  ncnn::Mat input = ncnn::Mat::from_pixels(resized.data, ncnn::Mat::PIXEL_RGB, resized.cols, resized.rows,
                                           static_cast<int>(resized.step[0]));
  const float factors[3] = {kFactor, kFactor, kFactor};
  input.substract_mean_normalize(kMeans, factors);
  return input;
}

void PoseEstimator::keyPointsFromHeatMaps(const ncnn::Mat& maps, int imageWidth, int imageHeight,
                                          std::vector<Landmark>& points) {
  points.clear();
  if (maps.empty() || maps.w <= 0 || maps.h <= 0) return;
  const int channels = std::min(maps.c, static_cast<int>(joints.size()));
  points.reserve(static_cast<size_t>(channels));
  for (int i = 0; i < channels; ++i) {
    const ncnn::Mat map = maps.channel(i);
    float best = 0.0f;
    int bestRow = 0;
    int bestColumn = 0;
    for (int row = 0; row < maps.h; ++row) {
      const float* values = map.row(row);
      for (int column = 0; column < maps.w; ++column) {
        // Strictly greater: the first of equal maxima wins, and a map without a positive
        // value keeps (0, 0) with score 0.
        if (values[column] > best) {
          best = values[column];
          bestRow = row;
          bestColumn = column;
        }
      }
    }
    Landmark point;
    point.x = static_cast<float>(imageWidth * bestColumn) / static_cast<float>(maps.w);
    point.y = static_cast<float>(imageHeight * bestRow) / static_cast<float>(maps.h);
    point.score = best;
    point.name = joints[static_cast<size_t>(i)];
    points.push_back(point);
  }
}

void PoseEstimator::estimate(const cv::Mat& image, std::vector<Landmark>& points) {
  points.clear();
  if (image.empty() || image.type() != CV_8UC3) return;
  ncnn::Extractor extractor = net.create_extractor();
  extractor.set_num_threads(static_cast<int>(numThreads));
  ncnn::Mat maps;
  if (extractor.input("data", prepareInput(image)) != 0 || extractor.extract("conv7_fwd", maps) != 0) return;
  keyPointsFromHeatMaps(maps, image.cols, image.rows, points);
}

void PoseEstimator::draw(const cv::Mat& image, const std::vector<Landmark>& points) {
  // A header over the caller's pixels: everything drawn lands in them.
  cv::Mat canvas = image;
  const auto drawn = [&](int index) {
    // A NaN score is not "at least 0.2" either.
    return index < static_cast<int>(points.size()) &&
           points[static_cast<size_t>(index)].score >= kDrawThreshold;
  };
  // cvRound rounds halves to even.
  const auto at = [&](int index) {
    const Landmark& p = points[static_cast<size_t>(index)];
    return cv::Point(cvRound(p.x), cvRound(p.y));
  };
  for (const auto& pair : joint_pairs) {
    if (!drawn(pair.first) || !drawn(pair.second)) continue;
    cv::line(canvas, at(pair.first), at(pair.second), cv::Scalar(255, 0, 0), 2, cv::LINE_8);
  }
  for (int i = 0; i < static_cast<int>(points.size()); ++i) {
    if (!drawn(i)) continue;
    cv::circle(canvas, at(i), 3, cv::Scalar(0, 255, 0), cv::FILLED, cv::LINE_8);
  }
}

}  // namespace Pellucor
