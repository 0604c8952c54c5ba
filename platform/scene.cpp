/*
 * Reads a scene from JSON into items laid end to end on a timeline, and maps a moment and a
 * picture's pixels to the item shown and to canvas-0 pixels. parse checks each item and face,
 * fills defaults, and starts each item where the durations before it end; load reads the file and
 * puts its path on any fault. itemAt finds the item for a time, placementOf sets the picture in
 * the upright view, and facesOnCanvas0 carries face truth through that placement and, for the
 * turned corridor view, onto canvas 0. SceneClock counts wall seconds from an epoch.
 */
#include "scene.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camera_geometry.h"

namespace platform {
namespace {

using nlohmann::json;

std::runtime_error sceneError(const std::string& what) { return std::runtime_error("scene: " + what); }

// Exactly two numbers are accepted; integers are read as doubles.
cv::Point2d readPoint(const json& value, const char* name) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    throw sceneError(std::string(name) + " must be [x, y]");
  return {value[0].get<double>(), value[1].get<double>()};
}

// Only the first two points are read, so a five-point landmark list gives its first two points as
// the eyes.
std::array<cv::Point2d, 2> readPointPair(const json& value, const char* name) {
  if (!value.is_array() || value.size() < 2) throw sceneError(std::string(name) + " must hold two points");
  return {readPoint(value[0], name), readPoint(value[1], name)};
}

FaceTruth readFace(const json& face) {
  FaceTruth truth;
  if (!face.contains("box")) throw sceneError("a face needs \"box\"");
  const json& box = face["box"];
  // The box is two corners, not a size: [10, 20, 50, 80] makes a 40 x 60 rectangle at (10, 20).
  if (!box.is_array() || box.size() != 4) throw sceneError("\"box\" must be [x1, y1, x2, y2]");
  for (const auto& v : box)
    if (!v.is_number()) throw sceneError("\"box\" must be [x1, y1, x2, y2]");
  truth.box = cv::Rect2d(cv::Point2d(box[0].get<double>(), box[1].get<double>()),
                         cv::Point2d(box[2].get<double>(), box[3].get<double>()));
  // When both keys are present, "eyes" wins.
  if (face.contains("eyes")) {
    truth.eyes = readPointPair(face["eyes"], "\"eyes\"");
  } else if (face.contains("landmarks5")) {
    truth.eyes = readPointPair(face["landmarks5"], "\"landmarks5\"");
  } else {
    throw sceneError("a face needs \"eyes\" or \"landmarks5\"");
  }
  if (face.contains("inner_eye_corners")) {
    truth.innerCorners = readPointPair(face["inner_eye_corners"], "\"inner_eye_corners\"");
  } else {
    // A quarter of the way from each eye centre towards the other one.
    const cv::Point2d between = truth.eyes[1] - truth.eyes[0];
    // Eyes at (100, 50) and (140, 50) give a step of (40, 0), so corners at (110, 50) and (130,
    // 50).
    truth.innerCorners = {truth.eyes[0] + 0.25 * between, truth.eyes[1] - 0.25 * between};
  }
  // Missing temperatures keep FaceTruth's defaults.
  truth.skinTemperature = face.value("skin_temperature", truth.skinTemperature);
  truth.eyeCornerTemperature = face.value("eye_corner_temperature", truth.eyeCornerTemperature);
  truth.mask = face.value("mask", false);
  truth.glasses = face.value("glasses", false);
  return truth;
}

cv::Rect2d readPlacement(const json& entry, const char* name) {
  // An absent placement is an empty rectangle, which placementOf reads as scale to fit; a present
  // one needs all four keys, and a missing key throws a json exception that parse turns into a
  // scene error.
  if (!entry.contains(name)) return cv::Rect2d();
  const json& p = entry[name];
  const cv::Rect2d placement(p.at("x").get<double>(), p.at("y").get<double>(), p.at("width").get<double>(),
                             p.at("height").get<double>());
  if (!(placement.width > 0) || !(placement.height > 0))
    throw sceneError(std::string("\"") + name + "\" needs a positive width and height");
  return placement;
}

// Absolute and empty paths stand; a relative one joins the scene file's directory, so
// "faces/a.png" under "/data" becomes "/data/faces/a.png".
std::string resolve(const std::string& path, const std::string& baseDir) {
  if (path.empty() || path[0] == '/' || baseDir.empty()) return path;
  return baseDir + "/" + path;
}

cv::Point2d viewToCanvas0(cv::Point2d p, bool corridor) {
  // The turned camera puts the view's column u at canvas-0 row (canvas-0 height) - u.
  if (!corridor) return p;
  // With canvas 0 1080 rows high, view point (100, 200) lands at canvas-0 (200, 980).
  return {p.y, kCanvasSizes[0].height - p.x};
}

}  // namespace

cv::Size viewSize(bool corridor) {
  const cv::Size upright(kCanvasSizes[0].width, kCanvasSizes[0].height);
  // The corridor view is canvas 0's size with width and height swapped.
  return corridor ? cv::Size(upright.height, upright.width) : upright;
}

Scene Scene::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw sceneError("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  const auto slash = path.find_last_of('/');
  // A bare file name resolves its pictures against the working directory.
  const std::string baseDir = slash == std::string::npos ? "." : path.substr(0, slash);
  try {
    // Faults from parse come back prefixed with the path, so the message names both file and
    // fault.
    return parse(text.str(), baseDir);
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

Scene Scene::parse(const std::string& jsonText, const std::string& baseDir) {
  json doc;
  try {
    doc = json::parse(jsonText);
  } catch (const json::exception& e) {
    throw sceneError(std::string("not JSON: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array())
    throw sceneError("needs an \"items\" array");
  Scene scene;
  try {
    // Top-level keys are optional; a key of the wrong type makes value() throw, and the catch
    // below reports it as a scene error.
    scene.loop_ = doc.value("loop", true);
    scene.backgroundTemperature_ = doc.value("background_temperature", 22.0);
    scene.noise_ = doc.value("noise", 0.03);
    if (doc.contains("background")) {
      const json& bg = doc["background"];
      if (!bg.is_array() || bg.size() != 3) throw sceneError("\"background\" must be [b, g, r]");
      scene.background_ = cv::Scalar(bg[0].get<double>(), bg[1].get<double>(), bg[2].get<double>());
    }
    double start = 0.0;
    for (const json& entry : doc["items"]) {
      SceneItem item;
      // An item with neither key stays kEmpty and shows only the background.
      if (entry.contains("image")) {
        item.kind = SceneItem::Kind::kImage;
        item.path = resolve(entry["image"].get<std::string>(), baseDir);
      } else if (entry.contains("video")) {
        item.kind = SceneItem::Kind::kVideo;
        item.path = resolve(entry["video"].get<std::string>(), baseDir);
      }
      item.duration = entry.value("duration", 0.0);
      // A missing duration reads as 0 and fails here, as does a negative one.
      if (!(item.duration > 0.0)) throw sceneError("every item needs a positive \"duration\"");
      item.placement = readPlacement(entry, "placement");
      item.corridorPlacement = readPlacement(entry, "corridor_placement");
      if (entry.contains("faces")) {
        if (item.kind == SceneItem::Kind::kEmpty) throw sceneError("an empty item has no faces");
        for (const json& face : entry["faces"]) item.faces.push_back(readFace(face));
      }
      // Durations 2, 3 and 5 give starts 0, 2 and 5 and a total of 10.
      item.start = start;
      start += item.duration;
      scene.items_.push_back(std::move(item));
    }
    scene.total_ = start;
  } catch (const json::exception& e) {
    throw sceneError(e.what());
  }
  return scene;
}

Scene Scene::single(const std::string& imagePath, std::vector<FaceTruth> faces) {
  Scene scene;
  SceneItem item;
  item.kind = SceneItem::Kind::kImage;
  item.path = imagePath;
  // The 1e9-second duration keeps itemAt on this one item for any time a run reaches.
  item.duration = 1e9;
  item.faces = std::move(faces);
  scene.items_.push_back(std::move(item));
  scene.total_ = scene.items_.back().duration;
  return scene;
}

int Scene::itemAt(double t, double* itemTime) const {
  if (items_.empty()) return -1;
  if (t < 0) t = 0;
  // Total 10, looping: t = 23 plays as 3; not looping, any late time holds the last item's final
  // moment.
  if (t >= total_) t = loop_ ? std::fmod(t, total_) : total_ - 1e-9;
  for (size_t i = 0; i < items_.size(); ++i) {
    // The last item also takes a time rounded just past its end.
    if (t < items_[i].start + items_[i].duration || i + 1 == items_.size()) {
      if (itemTime != nullptr) *itemTime = t - items_[i].start;
      return static_cast<int>(i);
    }
  }
  return -1;
}

cv::Rect2d Scene::placementOf(int index, cv::Size pictureSize, bool corridor) const {
  // at() throws for an index outside the items.
  const SceneItem& item = items_.at(static_cast<size_t>(index));
  if (corridor && !item.corridorPlacement.empty()) return item.corridorPlacement;
  if (!item.placement.empty()) {
    if (!corridor) return item.placement;
    // Same offset from the view's centre in the turned view.
    const double shift = (kCanvasSizes[0].width - kCanvasSizes[0].height) / 2.0;
    return cv::Rect2d(item.placement.x - shift, item.placement.y + shift, item.placement.width,
                      item.placement.height);
  }
  const cv::Size view = viewSize(corridor);
  // An unknown picture size fills the whole view.
  if (pictureSize.width <= 0 || pictureSize.height <= 0) return cv::Rect2d(0, 0, view.width, view.height);
  // A 640 x 480 picture in 1920 x 1080 scales by min(2.25, 3) = 2.25 to 1440 x 1080 at (240, 0).
  const double scale = std::min(static_cast<double>(view.height) / pictureSize.height,
                                static_cast<double>(view.width) / pictureSize.width);
  const double w = pictureSize.width * scale;
  const double h = pictureSize.height * scale;
  return cv::Rect2d((view.width - w) / 2, (view.height - h) / 2, w, h);
}

std::vector<FaceTruth> Scene::facesOnCanvas0(int index, cv::Size pictureSize, bool corridor) const {
  std::vector<FaceTruth> out;
  // An index of -1, as itemAt gives for an empty scene, or an unknown size yields no faces.
  if (index < 0 || pictureSize.width <= 0 || pictureSize.height <= 0) return out;
  const cv::Rect2d place = placementOf(index, pictureSize, corridor);
  const double sx = place.width / pictureSize.width;
  const double sy = place.height / pictureSize.height;
  // Picture pixels scale into the placement in the view, then turn onto canvas 0 when in corridor
  // mode.
  auto map = [&](cv::Point2d p) {
    return viewToCanvas0(cv::Point2d(place.x + p.x * sx, place.y + p.y * sy), corridor);
  };
  for (const FaceTruth& face : items_.at(static_cast<size_t>(index)).faces) {
    FaceTruth mapped = face;
    const cv::Point2d a = map(face.box.tl());
    const cv::Point2d b = map(face.box.br());
    // The turn swaps which corner is top-left, so the box is rebuilt from the smaller and larger
    // coordinates of both mapped corners.
    mapped.box = cv::Rect2d(cv::Point2d(std::min(a.x, b.x), std::min(a.y, b.y)),
                            cv::Point2d(std::max(a.x, b.x), std::max(a.y, b.y)));
    for (int k = 0; k < 2; ++k) {
      mapped.eyes[k] = map(face.eyes[k]);
      mapped.innerCorners[k] = map(face.innerCorners[k]);
    }
    out.push_back(mapped);
  }
  return out;
}

double unixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

SceneClock::SceneClock() : epoch_(unixNow()) {}

SceneClock SceneClock::fromEnvironment() {
  const char* text = std::getenv("PELLUCOR_SCENE_EPOCH");
  // The epoch must parse as a whole number string; anything else falls back to now.
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const double epoch = std::strtod(text, &end);
    if (end != text && *end == '\0') return SceneClock(epoch);
  }
  return SceneClock();
}

// Negative when the shared epoch lies in the future.
double SceneClock::now() const { return unixNow() - epoch_; }

}  // namespace platform
