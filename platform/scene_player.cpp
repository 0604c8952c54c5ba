/*
 * Turns a Scene into pictures: the constructor loads each image and opens each video once, keeping
 * one Source per item in item order. renderView asks the scene which item and item time apply,
 * fetches that picture and scales it into the upright view over the background colour. frameAt
 * gives a key that changes with the shown picture, and facesAt the matching face truth. picture
 * keeps each video's last frame and reads forward, rewinding only for an earlier frame.
 */
#include "scene_player.h"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace platform {

// Image items fill `image`; video items fill the capture and frame bookkeeping; `size` is what
// placement is computed from.
struct ScenePlayer::Source {
  cv::Mat image;
  cv::VideoCapture video;
  double fps = 25.0;
  long frames = 0;
  long next = 0;  // index of the frame the capture delivers next
  cv::Mat current;
  long currentIndex = -1;
  cv::Size size;
};

ScenePlayer::ScenePlayer(Scene scene) : scene_(std::move(scene)) {
  for (const SceneItem& item : scene_.items()) {
    auto source = std::make_unique<Source>();
    if (item.kind == SceneItem::Kind::kImage) {
      source->image = cv::imread(item.path, cv::IMREAD_COLOR);
      if (source->image.empty()) throw std::runtime_error("scene: cannot read image " + item.path);
      source->size = source->image.size();
    } else if (item.kind == SceneItem::Kind::kVideo) {
      if (!source->video.open(item.path)) throw std::runtime_error("scene: cannot open video " + item.path);
      const double fps = source->video.get(cv::CAP_PROP_FPS);
      // A video reporting no frame rate plays at 25 frames per second.
      if (fps > 0) source->fps = fps;
      source->frames = static_cast<long>(source->video.get(cv::CAP_PROP_FRAME_COUNT));
      source->size = cv::Size(static_cast<int>(source->video.get(cv::CAP_PROP_FRAME_WIDTH)),
                              static_cast<int>(source->video.get(cv::CAP_PROP_FRAME_HEIGHT)));
    }
    sources_.push_back(std::move(source));
  }
}

ScenePlayer::~ScenePlayer() = default;

bool ScenePlayer::frameAt(double t, int* item, long* key) const {
  double itemTime = 0;
  const int index = scene_.itemAt(t, &itemTime);
  if (index < 0) return false;
  *item = index;
  const Source& source = *sources_[static_cast<size_t>(index)];
  long frame = 0;
  if (scene_.items()[static_cast<size_t>(index)].kind == SceneItem::Kind::kVideo) {
    frame = static_cast<long>(std::floor(itemTime * source.fps));
    // Frames wrap within the video's length, so a video shorter than its item repeats; an unknown
    // frame count disables the wrap.
    if (source.frames > 0) frame %= source.frames;
  }
  *key = static_cast<long>(index) * 1000000L + frame;
  return true;
}

cv::Size ScenePlayer::pictureSize(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= sources_.size()) return {};
  return sources_[static_cast<size_t>(index)]->size;
}

cv::Mat ScenePlayer::picture(int index, double itemTime) {
  Source& source = *sources_[static_cast<size_t>(index)];
  const SceneItem& item = scene_.items()[static_cast<size_t>(index)];
  if (item.kind == SceneItem::Kind::kImage) return source.image;
  if (item.kind == SceneItem::Kind::kEmpty) return cv::Mat();
  long wanted = static_cast<long>(std::floor(itemTime * source.fps));
  if (source.frames > 0) wanted %= source.frames;
  // Asking twice for the same frame reuses it without decoding.
  if (wanted == source.currentIndex) return source.current;
  // A frame behind the read position, as after a wrap, rewinds to the start and reads forward
  // again.
  if (wanted < source.next) {
    source.video.set(cv::CAP_PROP_POS_FRAMES, 0);
    source.next = 0;
  }
  cv::Mat frame;
  while (source.next <= wanted) {
    // A failed read ends the loop and leaves the earlier picture current.
    if (!source.video.read(frame)) break;
    ++source.next;
  }
  if (!frame.empty()) {
    source.current = frame;
    source.currentIndex = wanted;
  }
  return source.current;
}

cv::Mat ScenePlayer::renderView(double t, bool corridor) {
  const cv::Size size = viewSize(corridor);
  cv::Mat view(size, CV_8UC3, scene_.background());
  double itemTime = 0;
  const int index = scene_.itemAt(t, &itemTime);
  if (index < 0) return view;
  const cv::Mat source = picture(index, itemTime);
  if (source.empty()) return view;
  // Placement uses the decoded frame's own size.
  const cv::Rect2d place = scene_.placementOf(index, source.size(), corridor);
  const cv::Rect target(static_cast<int>(std::lround(place.x)), static_cast<int>(std::lround(place.y)),
                        static_cast<int>(std::lround(place.width)),
                        static_cast<int>(std::lround(place.height)));
  if (target.width <= 0 || target.height <= 0) return view;
  cv::Mat scaled;
  cv::resize(source, scaled, target.size(), 0, 0, cv::INTER_AREA);
  // A placement reaching past the view is cropped to the part inside.
  const cv::Rect visible = target & cv::Rect(0, 0, size.width, size.height);
  if (visible.empty()) return view;
  scaled(visible - target.tl()).copyTo(view(visible));
  return view;
}

std::vector<FaceTruth> ScenePlayer::facesAt(double t, bool corridor) const {
  double itemTime = 0;
  const int index = scene_.itemAt(t, &itemTime);
  // For an empty scene index is -1, and both calls then give nothing.
  return scene_.facesOnCanvas0(index, pictureSize(index), corridor);
}

}  // namespace platform
