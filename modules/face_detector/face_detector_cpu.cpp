/*
 * Finds faces in an RGB image with the embedded network in one pass. inputSize picks a scale at
 * which the smallest wanted face becomes one 16-pixel anchor, and packInput resizes the image to
 * that scale. Each of three strides then turns its score, box and landmark maps into proposals
 * already scaled back to image pixels. The proposals are sorted by descending score, thinned
 * greedily by overlap and clamped into the image by toFace. Thresholds, minimum face size and
 * thread count are fixed in the constructor, and each detectFaces call uses its own extractor and
 * lists.
 */
#include "face_detector/face_detector_cpu.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "embedded_models.h"
#include "util/thread_count.h"

namespace Pellucor {

namespace {

// The network's smallest anchor is 16 pixels high.
constexpr int kAnchorSize = 16;
// Below this shorter side the network's feature maps degenerate.
constexpr double kSmallestSearchableSide = 20.0;

// The score cut for a proposal, one pair per filter: the first value for ROBUST, the second for
// every other mode. A filter outside the three listed gets 0.01 in both modes.
float thresholdFor(FaceDetectionMode mode, FaceDetectionFilter filter) {
  const bool robust = mode == ROBUST;
  switch (filter) {
    case HIGH_RECALL:
      return robust ? 0.399f : 0.15f;
    case HIGH_PRECISION:
      return robust ? 0.961f : 0.89f;
    case BALANCED:
      return robust ? 0.878f : 0.722f;
    default:
      return 0.01f;
  }
}

// With lo <= hi, anything below lo gives lo and anything above hi gives hi; by the definitions of
// std::min and std::max a NaN passes through unchanged.
float clampTo(float v, float lo, float hi) { return std::max(std::min(v, hi), lo); }

}  // namespace

FaceDetectorCPU::FaceDetectorCPU(const ConfigurationOptions& options,
                                 const std::shared_ptr<spdlog::logger>& logger)
    : scoreThreshold(0.0f),
      nmsThreshold(0.4f),
      minFaceSize(options.smallestFaceHeight),
      autoMinFaceSize(options.smallestFaceHeight == -1),
      numThreads(8),
      options(&options),
      logger(logger) {
  // Outside ROBUST the value stays in image pixels. An explicit height under 16 is raised to 16,
  // and -1 (automatic) is kept, so the size filter in generate_proposals accepts any proposal of
  // positive height.
  if (options.faceDetectionMode != ROBUST) {
    if (minFaceSize <= 15 && !autoMinFaceSize) {
      logger->warn(
          "smallestFaceHeight must be at least 16 pixels when FaceDetectionMode::VERSATILE "
          "is used. Using smallestFaceHeight of 16 instead");
      minFaceSize = 16;
    }
  } else if (minFaceSize >= 80) {
    // ROBUST stores a quarter of the requested height. inputSize uses the quarter as the face
    // height that maps to one anchor, and generate_proposals multiplies it back by 4 for the size
    // filter. Example: 160 is stored as 40, the image is scaled by 16/40, and proposals must
    // exceed 160 pixels.
    minFaceSize /= 4;
  } else if (autoMinFaceSize) {
    // ROBUST with the automatic size uses 0, so the filter only asks for a positive height, and
    // inputSize derives its minimum from the image height.
    minFaceSize = 0;
  } else {
    logger->warn(
        "smallestFaceHeight must be at least 80 pixels when FaceDetectionMode::ROBUST is "
        "used. Using smallestFaceHeight of 80 instead");
    // Any other explicit height below 80, negative ones included, is stored as 20, the quarter of
    // 80.
    minFaceSize = 80 / 4;
  }
  scoreThreshold = thresholdFor(options.faceDetectionMode, options.faceDetectionFilter);

  // Parameters and weights come from the embedded model arrays; the load results are not checked
  // here.
  net.load_param_mem(reinterpret_cast<const char*>(mnet_25_opt_param), mnet_25_opt_param_len);
  net.load_model(mnet_25_opt_bin, mnet_25_opt_bin_len);

  // The requested 8 passes through inferenceThreadCount, and its result is what every extractor is
  // set to.
  numThreads = static_cast<int>(inferenceThreadCount(static_cast<unsigned>(numThreads)));
}

FaceDetectorCPU::~FaceDetectorCPU() { net.clear(); }

bool FaceDetectorCPU::inputSize(int width, int height, int* inputWidth, int* inputHeight,
                                double* backScale) const {
  // The automatic minimum is a thirty-second of the height. For images under 512 rows it falls
  // below the anchor, so k becomes 16 and the image keeps its size.
  const int minimum = autoMinFaceSize ? height / 32 : minFaceSize;
  const double shorter = static_cast<double>(std::min(width, height));
  // Returns before any output is written, so the caller's defaults stay.
  if (shorter < kSmallestSearchableSide) return false;
  // K: the face height that becomes one anchor, never more than the image itself.
  const double k = std::trunc(std::min(static_cast<double>(std::max(minimum, kAnchorSize)), shorter));
  // k is at least 16, so shrink is at most 1 and the image is never enlarged. Example: 640 x 480
  // with a minimum of 40 gives k = 40, shrink 0.4, an input of 256 x 192 and backScale 2.5 (k /
  // 16), which turns a 16-pixel anchor back into a 40-pixel face.
  const double shrink = kAnchorSize / k;
  *inputWidth = static_cast<int>(width * shrink);
  *inputHeight = static_cast<int>(height * shrink);
  *backScale = k * 0.0625;
  return true;
}

ErrorCode FaceDetectorCPU::detectFaces(const cv::Mat& image, std::vector<FaceBoxAndLandmarks>& faces) {
  const int width = image.cols;
  const int height = image.rows;
  int inputWidth = 0;
  int inputHeight = 0;
  double backScale = 1.0;
  // An empty Mat is refused here too, before `faces` is touched.
  if (image.empty() || !inputSize(width, height, &inputWidth, &inputHeight, &backScale)) {
    return OPERATION_FAILED;
  }

  // Each call builds its own extractor from the shared network, with the thread count fixed at
  // construction.
  ncnn::Extractor extractor = net.create_extractor();
  extractor.set_num_threads(numThreads);
  extractor.input("data", packInput(image, inputWidth, inputHeight));

  struct Stride {
    int stride;
    std::vector<float> scales;
  };
  // Each stride carries two anchors on the 16-pixel base, scaled by the listed factors: 512 and
  // 256 pixels at stride 32, 128 and 64 at 16, and 32 and 16 at 8.
  static const Stride kStrides[] = {{32, {32.0f, 16.0f}}, {16, {8.0f, 4.0f}}, {8, {2.0f, 1.0f}}};

  std::vector<FaceObject> proposals;
  for (const Stride& s : kStrides) {
    const std::string suffix = std::to_string(s.stride);
    ncnn::Mat scores, boxes, landmarks;
    // A blob that fails to extract stays empty, and generate_proposals then skips that stride.
    extractor.extract(("face_rpn_cls_prob_reshape_stride" + suffix).c_str(), scores);
    extractor.extract(("face_rpn_bbox_pred_stride" + suffix).c_str(), boxes);
    extractor.extract(("face_rpn_landmark_pred_stride" + suffix).c_str(), landmarks);
    const std::vector<Anchor> anchors = generate_anchors(kAnchorSize, {1.0f}, s.scales);
    generate_proposals(anchors, s.stride, scores, boxes, landmarks, scoreThreshold, proposals, backScale);
  }

  // nms_sorted_bboxes needs this order, because it tests each box only against boxes picked before
  // it.
  qsort_descent_inplace(proposals);
  std::vector<int> picked;
  nms_sorted_bboxes(proposals, picked, nmsThreshold);

  // `faces` is replaced, not appended to, and only on success.
  faces.clear();
  faces.reserve(picked.size());
  // `picked` holds indices into the sorted proposals, in descending score order.
  for (int index : picked) faces.push_back(toFace(proposals[index], width, height));
  return SUCCESS;
}

ncnn::Mat FaceDetectorCPU::packInput(const cv::Mat& image, int inputWidth, int inputHeight) {
  // When inputSize left the size unchanged, the image is wrapped without a resize. The row step is
  // passed along, so padded rows are read correctly.
  if (inputWidth == image.cols && inputHeight == image.rows) {
    return ncnn::Mat::from_pixels(image.data, ncnn::Mat::PIXEL_RGB, image.cols, image.rows,
                                  static_cast<int>(image.step[0]));
  }
  // OpenCV's half-pixel-centred bilinear resize matches the runtime's own to within one grey
  // level, not bit for bit; being vectorised it costs a fifth as much on a screening frame, a
  // noticeable share of the network's time once that runs on several threads.
  cv::Mat scaled;
  cv::resize(image, scaled, cv::Size(inputWidth, inputHeight), 0, 0, cv::INTER_LINEAR);
  return ncnn::Mat::from_pixels(scaled.data, ncnn::Mat::PIXEL_RGB, inputWidth, inputHeight,
                                static_cast<int>(scaled.step[0]));
}

FaceBoxAndLandmarks FaceDetectorCPU::toFace(const FaceObject& obj, int width, int height) {
  // Corners are clamped to the last valid pixel (width - 1, height - 1). A box reaching past the
  // border ends on it, and a box wholly outside collapses onto the edge.
  const float maxX = static_cast<float>(width - 1);
  const float maxY = static_cast<float>(height - 1);
  FaceBoxAndLandmarks face;
  face.topLeft.x = clampTo(obj.rect.x, 0.0f, maxX);
  face.topLeft.y = clampTo(obj.rect.y, 0.0f, maxY);
  face.bottomRight.x = clampTo(obj.rect.x + obj.rect.width, 0.0f, maxX);
  face.bottomRight.y = clampTo(obj.rect.y + obj.rect.height, 0.0f, maxY);
  // Landmarks stay unclamped: alignment needs them where the network put them.
  face.landmarks.resize(5);
  for (int k = 0; k < 5; ++k) {
    face.landmarks[k].x = obj.landmarks[k].x;
    face.landmarks[k].y = obj.landmarks[k].y;
  }
  face.score = obj.score;
  return face;
}

std::vector<FaceDetectorCPU::Anchor> FaceDetectorCPU::generate_anchors(int base,
                                                                       const std::vector<float>& ratios,
                                                                       const std::vector<float>& scales) {
  std::vector<Anchor> anchors;
  anchors.reserve(ratios.size() * scales.size());
  // Anchors are centred on the first cell's centre, base / 2. With ratio 1 and base 16, rw = rh =
  // 16, so scale 2 gives (-8, -8, 24, 24) and scale 1 gives (0, 0, 16, 16).
  const float cx = base * 0.5f;
  const float cy = base * 0.5f;
  for (float ratio : ratios) {
    const float rw = std::round(base / std::sqrt(ratio));
    const float rh = std::round(rw * ratio);
    for (float scale : scales) {
      const float halfW = scale * rw * 0.5f;
      const float halfH = scale * rh * 0.5f;
      anchors.push_back({cx - halfW, cy - halfH, cx + halfW, cy + halfH});
    }
  }
  return anchors;
}

void FaceDetectorCPU::generate_proposals(const std::vector<Anchor>& anchors, int stride,
                                         const ncnn::Mat& scores, const ncnn::Mat& boxes,
                                         const ncnn::Mat& landmarks, float threshold,
                                         std::vector<FaceObject>& proposals, double backScale) const {
  const int w = scores.w;
  const int h = scores.h;
  const int anchorCount = static_cast<int>(anchors.size());
  // A blob that failed to extract, or does not match the score map, yields nothing.
  if (scores.empty() || boxes.empty() || landmarks.empty()) return;
  // Each anchor needs two score channels, four box-delta channels and ten landmark channels; fewer
  // means the maps do not fit the anchor list.
  if (scores.c < 2 * anchorCount || boxes.c < 4 * anchorCount || landmarks.c < 10 * anchorCount) {
    return;
  }
  if (boxes.w != w || boxes.h != h || landmarks.w != w || landmarks.h != h) return;

  // Only an explicit ROBUST size was stored as a quarter, so only then is it multiplied back by 4
  // below.
  const bool robustFixed = options->faceDetectionMode == ROBUST && !autoMinFaceSize;
  const auto back = [backScale](float v) { return static_cast<float>(v * backScale); };

  for (int q = 0; q < anchorCount; ++q) {
    const Anchor& anchor = anchors[q];
    // Anchor q's face probability comes from the second block of anchorCount channels.
    const float* score = scores.channel(anchorCount + q);
    const float* dxs = boxes.channel(q * 4);
    const float* dys = boxes.channel(q * 4 + 1);
    const float* dws = boxes.channel(q * 4 + 2);
    const float* dhs = boxes.channel(q * 4 + 3);
    const ncnn::Mat marks[10] = {landmarks.channel(q * 10 + 0), landmarks.channel(q * 10 + 1),
                                 landmarks.channel(q * 10 + 2), landmarks.channel(q * 10 + 3),
                                 landmarks.channel(q * 10 + 4), landmarks.channel(q * 10 + 5),
                                 landmarks.channel(q * 10 + 6), landmarks.channel(q * 10 + 7),
                                 landmarks.channel(q * 10 + 8), landmarks.channel(q * 10 + 9)};

    const float aw = anchor.x1 - anchor.x0;
    const float ah = anchor.y1 - anchor.y0;
    float top = anchor.y0;
    // top and left step by `stride` input pixels from the anchor's own corners, sliding the anchor
    // over the map's grid.
    for (int i = 0; i < h; ++i) {
      float left = anchor.x0;
      for (int j = 0; j < w; ++j) {
        const int index = i * w + j;
        const float prob = score[index];
        if (prob >= threshold) {
          const float cx = left + aw * 0.5f;
          const float cy = top + ah * 0.5f;
          // The deltas shift the centre by a fraction of the anchor's size and scale its width and
          // height exponentially. The box is decoded in input pixels and only afterwards scaled by
          // backScale.
          const float pcx = cx + aw * dxs[index];
          const float pcy = cy + ah * dys[index];
          const float pw = aw * std::exp(dws[index]);
          const float ph = ah * std::exp(dhs[index]);
          const float x0 = pcx - pw * 0.5f;
          const float y0 = pcy - ph * 0.5f;
          const float x1 = pcx + pw * 0.5f;
          const float y1 = pcy + ph * 0.5f;

          FaceObject obj;
          obj.rect.x = back(x0);
          obj.rect.y = back(y0);
          obj.rect.width = back(x1 - x0 + 1);
          obj.rect.height = back(y1 - y0 + 1);
          for (int k = 0; k < 5; ++k) {
            const float* lx = marks[2 * k];
            const float* ly = marks[2 * k + 1];
            // Landmarks are offset from the anchor's unshifted centre, scaled by the anchor size
            // plus one, not from the refined box.
            obj.landmarks[k].x = back(cx + (aw + 1) * lx[index]);
            obj.landmarks[k].y = back(cy + (ah + 1) * ly[index]);
          }
          obj.score = prob;

          // rect.height is already in image pixels, so it is compared with the requested face
          // height: 4 x 40 = 160 for a ROBUST request of 160, and the stored value otherwise.
          const float required = robustFixed ? 4.0f * minFaceSize : static_cast<float>(minFaceSize);
          if (obj.rect.height > required) proposals.push_back(obj);
        }
        left += stride;
      }
      top += stride;
    }
  }
}

void FaceDetectorCPU::qsort_descent_inplace(std::vector<FaceObject>& objects, int left, int right) {
  int i = left;
  int j = right;
  // Partitions around the middle element's score, moving higher scores left. Equal scores may land
  // on either side, so ties keep no fixed order.
  const float pivot = objects[(left + right) / 2].score;
  while (i <= j) {
    while (objects[i].score > pivot) ++i;
    while (objects[j].score < pivot) --j;
    if (i <= j) {
      std::swap(objects[i], objects[j]);
      ++i;
      --j;
    }
  }
  if (left < j) qsort_descent_inplace(objects, left, j);
  if (i < right) qsort_descent_inplace(objects, i, right);
}

void FaceDetectorCPU::qsort_descent_inplace(std::vector<FaceObject>& objects) {
  // The range form reads the middle element before comparing bounds, so an empty list must not
  // reach it.
  if (objects.empty()) return;
  qsort_descent_inplace(objects, 0, static_cast<int>(objects.size()) - 1);
}

void FaceDetectorCPU::nms_sorted_bboxes(const std::vector<FaceObject>& objects, std::vector<int>& picked,
                                        float threshold) {
  picked.clear();
  const int n = static_cast<int>(objects.size());
  std::vector<float> areas(n);
  for (int i = 0; i < n; ++i) areas[i] = objects[i].rect.width * objects[i].rect.height;

  // Greedy pass in score order: a box is dropped when its intersection over union with any box
  // already kept exceeds the threshold (0.4 from the constructor). Two identical boxes overlap by
  // 1, so only the first survives.
  for (int i = 0; i < n; ++i) {
    const cv::Rect_<float>& a = objects[i].rect;
    bool keep = true;
    for (int j : picked) {
      const cv::Rect_<float>& b = objects[j].rect;
      const float iw = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
      const float ih = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
      const float inter = (iw > 0 && ih > 0) ? iw * ih : 0.0f;
      const float unionArea = areas[i] + areas[j] - inter;
      if (inter / unionArea > threshold) {
        keep = false;
        break;
      }
    }
    if (keep) picked.push_back(i);
  }
}

}  // namespace Pellucor
