// A scene for the simulated camera: what the camera sees over time and, for every face in it,
// the truth the screening program should find (see SCENE.md for the file format).
#ifndef PELLUCOR_PLATFORM_SCENE_H_
#define PELLUCOR_PLATFORM_SCENE_H_

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace platform {

// The upright view of the camera: 1920 x 1080, or 1080 x 1920 when it is turned for a corridor.
cv::Size viewSize(bool corridor);

struct FaceTruth {
  cv::Rect2d box;
  // Eye centres: [0] the eye on the picture's left, [1] the one on its right.
  std::array<cv::Point2d, 2> eyes;
  // Inner eye corners, in the same order as the eyes.
  std::array<cv::Point2d, 2> innerCorners;
  double skinTemperature = 34.0;       // degrees Celsius
  double eyeCornerTemperature = 36.6;  // degrees Celsius
  bool mask = false;
  bool glasses = false;
};

struct SceneItem {
  enum class Kind { kEmpty, kImage, kVideo };
  Kind kind = Kind::kEmpty;
  std::string path;  // absolute, or relative to the working directory
  double start = 0.0;
  double duration = 0.0;
  // Where the picture goes in the 1920 x 1080 view; empty: scaled to fit, centred. The turned
  // view (1080 x 1920) shows it at the same offset from its centre unless `corridorPlacement`
  // says otherwise.
  cv::Rect2d placement;
  cv::Rect2d corridorPlacement;
  // In pixels of the source picture.
  std::vector<FaceTruth> faces;
};

class Scene {
 public:
  // Throws std::runtime_error naming the file and the fault.
  static Scene load(const std::string& path);
  static Scene parse(const std::string& jsonText, const std::string& baseDir);
  // A scene holding one picture for ever, with its faces in picture pixels.
  static Scene single(const std::string& imagePath, std::vector<FaceTruth> faces);

  const std::vector<SceneItem>& items() const { return items_; }
  double totalDuration() const { return total_; }
  bool loops() const { return loop_; }
  cv::Scalar background() const { return background_; }
  double backgroundTemperature() const { return backgroundTemperature_; }
  double noise() const { return noise_; }

  // The item shown at scene time `t` (seconds); -1 for a scene without items. `itemTime`
  // receives the time since the item began.
  int itemAt(double t, double* itemTime) const;

  // Where item `index`'s picture lies in the view for a picture of `pictureSize`.
  cv::Rect2d placementOf(int index, cv::Size pictureSize, bool corridor) const;

  // Item `index`'s faces in canvas-0 pixels, for a picture of `pictureSize`.
  std::vector<FaceTruth> facesOnCanvas0(int index, cv::Size pictureSize, bool corridor) const;

 private:
  std::vector<SceneItem> items_;
  double total_ = 0.0;
  bool loop_ = true;
  cv::Scalar background_{48, 48, 48};
  double backgroundTemperature_ = 22.0;
  double noise_ = 0.03;
};

// Seconds on the scene's clock: wall time since an epoch shared by every process of the
// simulated camera (PELLUCOR_SCENE_EPOCH, Unix seconds), else since this clock was made.
class SceneClock {
 public:
  SceneClock();
  explicit SceneClock(double epoch) : epoch_(epoch) {}
  static SceneClock fromEnvironment();
  double now() const;
  double epoch() const { return epoch_; }

 private:
  double epoch_;
};

double unixNow();

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_SCENE_H_
