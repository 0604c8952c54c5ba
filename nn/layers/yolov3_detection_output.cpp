// Yolov3DetectionOutput: decodes YOLOv3 heads into boxes, sorts them by
// confidence and keeps them by class-agnostic non-maximum suppression.
//
// The confidence is 1 / (1 + e^-objectness * (1 + e^-class_logit)), the
// formula the trained thresholds of these networks were tuned against (it
// is larger than the product of the two sigmoids). Output rows hold
// (label + 1, confidence, x0, y0, x1, y1) as fractions of the network input,
// unclipped; no detection gives an empty blob.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "layer.h"
#include "layers/layer_factories.h"

namespace ncnn {

namespace {

struct Box {
  int label;
  float score;
  float x0, y0, x1, y1;
  float area;
};

float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

// Quicksort by descending score around the middle element; ties end up in
// the order this particular partitioning leaves them.
void sortDescending(std::vector<Box>& boxes, int left, int right) {
  while (left < right) {
    int i = left;
    int j = right;
    const float pivot = boxes[static_cast<size_t>((left + right) / 2)].score;
    while (i <= j) {
      while (boxes[static_cast<size_t>(i)].score > pivot) i++;
      while (boxes[static_cast<size_t>(j)].score < pivot) j--;
      if (i <= j) {
        std::swap(boxes[static_cast<size_t>(i)], boxes[static_cast<size_t>(j)]);
        i++;
        j--;
      }
    }
    // Recurse into the smaller side to bound the stack depth.
    if (j - left < right - i) {
      if (left < j) sortDescending(boxes, left, j);
      left = i;
    } else {
      if (i < right) sortDescending(boxes, i, right);
      right = j;
    }
  }
}

float intersection(const Box& a, const Box& b) {
  if (a.x0 > b.x1 || a.x1 < b.x0 || a.y0 > b.y1 || a.y1 < b.y0) return 0.f;
  float w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  float h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  return w * h;
}

class Yolov3DetectionOutput : public Layer {
 public:
  int loadParam(const ParamDict& pd) override {
    num_class_ = pd.getInt(0, 20);
    num_box_ = pd.getInt(1, 5);
    confidence_threshold_ = pd.getFloat(2, 0.01f);
    nms_threshold_ = pd.getFloat(3, 0.45f);
    biases_ = pd.getFloatArray(4);
    mask_ = pd.getFloatArray(5);
    anchors_scale_ = pd.getFloatArray(6);
    if (num_class_ <= 0 || num_box_ <= 0) return fail("class and box counts must be positive");
    return 0;
  }
  bool acceptsBlobCounts(int inputs, int outputs) const override { return inputs >= 1 && outputs == 1; }

  int forward(std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option&) const override {
    std::vector<Box> boxes;
    const int channels_per_box = 5 + num_class_;
    for (size_t b = 0; b < bottoms.size(); b++) {
      const Mat& in = bottoms[b];
      if (in.dims != 3) return fail("head %zu is not 3-D", b);
      if (in.c != num_box_ * channels_per_box)
        return fail("head %zu has %d channels, expected %d boxes of %d", b, in.c, num_box_, channels_per_box);
      if (b >= anchors_scale_.size()) return fail("no anchor scale for head %zu", b);
      const int net_w = static_cast<int>(anchors_scale_[b] * in.w);
      const int net_h = static_cast<int>(anchors_scale_[b] * in.h);
      for (int k = 0; k < num_box_; k++) {
        size_t mask_index = b * static_cast<size_t>(num_box_) + static_cast<size_t>(k);
        if (mask_index >= mask_.size()) return fail("no anchor mask for head %zu box %d", b, k);
        const int anchor = static_cast<int>(mask_[mask_index]);
        if (anchor < 0 || static_cast<size_t>(anchor) * 2 + 1 >= biases_.size())
          return fail("anchor %d out of range", anchor);
        const float anchor_w = biases_[static_cast<size_t>(anchor) * 2];
        const float anchor_h = biases_[static_cast<size_t>(anchor) * 2 + 1];
        const float* base =
            static_cast<const float*>(in.data) + in.cstep * static_cast<size_t>(k) * channels_per_box;
        for (int i = 0; i < in.h; i++) {
          for (int j = 0; j < in.w; j++) {
            const size_t at = static_cast<size_t>(i) * in.w + j;
            const float objectness = base[in.cstep * 4 + at];
            // The confidence at the largest class logit is at most the one
            // with e^-class_logit = 0, in float too (every step rounds
            // monotonically): most positions fail that bound, and need no
            // search through the classes.
            const float e_objectness = std::exp(-objectness);
            if (!(1.f / (1.f + e_objectness) >= confidence_threshold_)) continue;
            int label = 0;
            float best = base[in.cstep * 5 + at];
            for (int q = 1; q < num_class_; q++) {
              float v = base[in.cstep * (5 + static_cast<size_t>(q)) + at];
              if (v > best) {
                best = v;
                label = q;
              }
            }
            const float confidence = 1.f / (1.f + e_objectness * (1.f + std::exp(-best)));
            if (!(confidence >= confidence_threshold_)) continue;
            const float cx = (j + sigmoid(base[at])) / in.w;
            const float cy = (i + sigmoid(base[in.cstep + at])) / in.h;
            const float bw = std::exp(base[in.cstep * 2 + at]) * anchor_w / net_w;
            const float bh = std::exp(base[in.cstep * 3 + at]) * anchor_h / net_h;
            Box box;
            box.label = label;
            box.score = confidence;
            box.x0 = cx - bw * 0.5f;
            box.y0 = cy - bh * 0.5f;
            box.x1 = cx + bw * 0.5f;
            box.y1 = cy + bh * 0.5f;
            box.area = bw * bh;
            boxes.push_back(box);
          }
        }
      }
    }
    if (!boxes.empty()) sortDescending(boxes, 0, static_cast<int>(boxes.size()) - 1);
    std::vector<size_t> kept;
    for (size_t i = 0; i < boxes.size(); i++) {
      bool keep = true;
      for (size_t k : kept) {
        float inter = intersection(boxes[i], boxes[k]);
        float uni = boxes[i].area + boxes[k].area - inter;
        if (inter > nms_threshold_ * uni) {
          keep = false;
          break;
        }
      }
      if (keep) kept.push_back(i);
    }
    Mat& out = tops[0];
    if (kept.empty()) {
      out = Mat();
      return 0;
    }
    out.create(6, static_cast<int>(kept.size()));
    for (size_t r = 0; r < kept.size(); r++) {
      const Box& box = boxes[kept[r]];
      float* row = out.row(static_cast<int>(r));
      row[0] = static_cast<float>(box.label + 1);
      row[1] = box.score;
      row[2] = box.x0;
      row[3] = box.y0;
      row[4] = box.x1;
      row[5] = box.y1;
    }
    return 0;
  }

 private:
  int num_class_ = 20, num_box_ = 5;
  float confidence_threshold_ = 0.01f, nms_threshold_ = 0.45f;
  std::vector<float> biases_, mask_, anchors_scale_;
};

}  // namespace

std::unique_ptr<Layer> createYolov3DetectionOutput() { return std::make_unique<Yolov3DetectionOutput>(); }

}  // namespace ncnn
