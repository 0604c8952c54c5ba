/*
 * Runs the embedded network on an RGB image, turns its output rows into boxes in image pixels, and
 * names and draws them. detectMobilenetv2 picks an input size with inputSize, resizes and
 * normalises the image with prepareInput, runs one extractor over the net loaded in the
 * constructor, and converts each accepted row with boxFromRow. drawObjects then draws those boxes
 * with caption text. The net and thread count are fixed at construction, and each detection makes
 * its own extractor.
 */
#include "objects/object_detector.h"

#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "embedded_models.h"
#include "util/thread_count.h"

namespace Pellucor {

namespace {

// Indexed by the class number in the first value of an output row; index 0 is the background.
const char* const kClassNames[] = {
    "background", "aeroplane", "bicycle",     "bird",  "boat",        "bottle", "bus",
    "car",        "cat",       "chair",       "cow",   "diningtable", "dog",    "horse",
    "motorbike",  "person",    "pottedplant", "sheep", "sofa",        "train",  "tvmonitor"};
// The bound for every label check below: 21 entries, so the valid indices are 0 to 20.
constexpr int kClassCount = static_cast<int>(sizeof(kClassNames) / sizeof(kClassNames[0]));

// The single-precision value nearest to 1 / 127.5.
constexpr float kFactor = 0.007843137718737125f;
// Subtracting 127.5 and then scaling by kFactor maps byte 0 to -1 and byte 255 to 1.
constexpr float kMean = 127.5f;

// Drawing truncates the box to int and adds its sides and the caption's size to its edges;
// below this magnitude all of that stays inside int. A box beyond it cannot be seen anyway.
constexpr float kDrawableLimit = 1073741824.0f;  // 2^30

// Checks only the corner and the size; a box that passes can still lie partly or wholly off the
// canvas, and OpenCV clips it when drawing.
bool drawable(const BoundingBox& box) {
  for (const float v : {box.topLeft.x, box.topLeft.y, box.width, box.height}) {
    if (!(std::fabs(v) < kDrawableLimit)) return false;  // NaN included
  }
  return true;
}

}  // namespace

// The network's structure and weights come from arrays compiled into the binary, so no model file
// is read here.
ObjectDetector::ObjectDetector(const ConfigurationOptions& options)
    : model(options.objectDetectorModel), numThreads(inferenceThreadCount(4)) {
  net.load_param_mem(reinterpret_cast<const char*>(mobilenetv2_yolov3_param), mobilenetv2_yolov3_param_len);
  net.load_model(mobilenetv2_yolov3_bin, mobilenetv2_yolov3_bin_len);
}

ObjectDetector::~ObjectDetector() { net.clear(); }

// Scales the shorter side to base and rounds each side to the nearest multiple of 32. If the
// longer side would then exceed cap, the scale is redone so that the longer side becomes cap.
// Example, model 0 at 1920x480: s = 352/480, and the long side becomes 44*32 = 1408, which is over
// 512. So s = 512/1920, and the result is 512x128.
cv::Size ObjectDetector::inputSize(int width, int height, int model) {
  // Keeps the division by the shorter side away from zero and negative values.
  if (width <= 0 || height <= 0) return cv::Size(0, 0);
  const double base = model == 1 ? 224.0 : 352.0;
  const double cap = model == 1 ? 288.0 : 512.0;
  const double w = width;
  const double h = height;
  const double larger = std::max(w, h);
  // std::round takes halves away from zero, as the size rule wants.
  double s = base / std::min(w, h);
  if (cap < std::round(larger / 32.0 * s) * 32.0) s = std::trunc(cap / 32.0) * 32.0 / larger;
  return cv::Size(static_cast<int>(std::round(w / 32.0 * s) * 32.0),
                  static_cast<int>(std::round(h / 32.0 * s) * 32.0));
}

// Bilinear resize to the exact network size; from_pixels reads rows using the resized Mat's
// stride.
ncnn::Mat ObjectDetector::prepareInput(const cv::Mat& image, cv::Size size) {
  cv::Mat resized;
  cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
  ncnn::Mat input = ncnn::Mat::from_pixels(resized.data, ncnn::Mat::PIXEL_RGB, resized.cols, resized.rows,
                                           static_cast<int>(resized.step[0]));
  const float means[3] = {kMean, kMean, kMean};
  const float factors[3] = {kFactor, kFactor, kFactor};
  input.substract_mean_normalize(means, factors);
  return input;
}

BoundingBox ObjectDetector::boxFromRow(const float* row, float imageWidth, float imageHeight) {
  BoundingBox box;
  // detectMobilenetv2 passes only rows whose class lies from 0 up to 21, so the truncated value
  // names a table entry.
  box.label = static_cast<ObjectLabel>(static_cast<unsigned int>(row[0]));
  box.probability = row[1];
  box.topLeft.x = imageWidth * row[2];
  box.topLeft.y = imageHeight * row[3];
  // One rounding for the far edge less the already rounded corner.
  box.width = std::fma(imageWidth, row[4], -box.topLeft.x);
  box.height = std::fma(imageHeight, row[5], -box.topLeft.y);
  return box;
}

void ObjectDetector::detectMobilenetv2(const cv::Mat& image, std::vector<BoundingBox>& boxes) {
  boxes.clear();
  // Any other pixel format gives no boxes, and no conversion is attempted.
  if (image.empty() || image.type() != CV_8UC3) return;
  const cv::Size size = inputSize(image.cols, image.rows, model);
  if (size.width <= 0 || size.height <= 0) return;

  ncnn::Extractor extractor = net.create_extractor();
  extractor.set_num_threads(static_cast<int>(numThreads));
  extractor.set_light_mode(true);
  ncnn::Mat output;
  if (extractor.input("data", prepareInput(image, size)) != 0 ||
      extractor.extract("detection_out", output) != 0) {
    return;
  }
  // boxFromRow reads six values per row, so an empty or narrower output gives no boxes.
  if (output.empty() || output.w < 6) return;

  // Output fractions are scaled by the original image size, not the network input, so boxes land
  // in the caller's pixels.
  const float w = static_cast<float>(image.cols);
  const float h = static_cast<float>(image.rows);
  boxes.reserve(static_cast<size_t>(output.h));
  for (int i = 0; i < output.h; ++i) {
    const float* row = output.row(i);
    // A class the table cannot name would only mislead later lookups.
    if (!(row[0] >= 0.0f && row[0] < static_cast<float>(kClassCount))) continue;
    boxes.push_back(boxFromRow(row, w, h));
  }
}

// Label values 0 to 20 map to the table; any other value, negative included, gives "unknown".
std::string ObjectDetector::getLabelAsString(ObjectLabel label) {
  const int index = static_cast<int>(label);
  if (index < 0 || index >= kClassCount) return "unknown";
  return kClassNames[index];
}

std::string ObjectDetector::caption(const BoundingBox& box) {
  const int index = static_cast<int>(box.label);
  const char* name = index >= 0 && index < kClassCount ? kClassNames[index] : "unknown";
  // Room for any table name plus the number; snprintf cuts off anything longer.
  char text[256];
  const float percent = box.probability * 100.0f;
  std::snprintf(text, sizeof(text), "%s %.1f%%", name, static_cast<double>(percent));
  return text;
}

void ObjectDetector::drawObjects(const cv::Mat& image, const std::vector<BoundingBox>& boxes) {
  // A header over the caller's pixels: everything drawn lands in them.
  cv::Mat canvas = image;
  for (const BoundingBox& box : boxes) {
    if (!drawable(box)) continue;
    cv::rectangle(canvas,
                  cv::Rect(static_cast<int>(box.topLeft.x), static_cast<int>(box.topLeft.y),
                           static_cast<int>(box.width), static_cast<int>(box.height)),
                  cv::Scalar(255, 0, 0), 1, cv::LINE_8);

    const std::string text = caption(box);
    int baseLine = 0;
    const cv::Size textSize = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseLine);
    // The caption sits just above the box and is moved down to row 0 when the box touches the top.
    // It is shifted left so that it ends at the right edge when it would run past it. Example:
    // with a canvas 640 wide, a text 100 wide and a box at x 600, x becomes 540.
    int x = static_cast<int>(box.topLeft.x);
    int y =
        static_cast<int>(box.topLeft.y - static_cast<float>(textSize.height) - static_cast<float>(baseLine));
    if (y < 0) y = 0;
    if (x + textSize.width > canvas.cols) x = canvas.cols - textSize.width;

    cv::rectangle(canvas, cv::Rect(cv::Point(x, y), cv::Size(textSize.width, textSize.height + baseLine)),
                  cv::Scalar(255, 255, 255), cv::FILLED);
    cv::putText(canvas, text, cv::Point(x, y + textSize.height), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(0, 0, 0), 1, cv::LINE_8);
  }
}

}  // namespace Pellucor
