// Decodes a scene's pictures (images once, videos frame by frame) and composes the camera's
// upright view for a moment of scene time.
#ifndef PELLUCOR_PLATFORM_SCENE_PLAYER_H_
#define PELLUCOR_PLATFORM_SCENE_PLAYER_H_

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "scene.h"

namespace platform {

class ScenePlayer {
 public:
  // Reads every image and opens every video now; throws std::runtime_error naming a picture
  // that cannot be read.
  explicit ScenePlayer(Scene scene);
  ~ScenePlayer();

  const Scene& scene() const { return scene_; }

  // Which picture is shown at scene time `t`: the item, and a key that changes whenever the
  // picture does. Returns false for a scene without items.
  bool frameAt(double t, int* item, long* key) const;

  // The view (BGR, viewSize(corridor)) at scene time `t`.
  cv::Mat renderView(double t, bool corridor);

  // Size of item `index`'s pictures (0 x 0 for an empty item).
  cv::Size pictureSize(int index) const;

  // The faces shown at scene time `t`, in canvas-0 pixels.
  std::vector<FaceTruth> facesAt(double t, bool corridor) const;

 private:
  struct Source;
  cv::Mat picture(int index, double itemTime);

  Scene scene_;
  std::vector<std::unique_ptr<Source>> sources_;
};

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_SCENE_PLAYER_H_
