#include <pellucor/padded_roi.h>
#include <pellucor/qz_sdk.h>
#include <pellucor/tracker/object_tracker.h>

#include <cstdio>
#include <vector>

int main() {
  Pellucor::ConfigurationOptions options;
  options.modelsPath = SDK_MODELS_DIR;
  Pellucor::SDK sdk(options);
  std::vector<unsigned char> grey(320 * 240 * 3, 128);
  if (sdk.setImage(grey.data(), 320, 240, Pellucor::RGB, 0) != Pellucor::SUCCESS) return 1;
  std::vector<Pellucor::FaceBoxAndLandmarks> faces;
  if (sdk.detectFaces(faces) != Pellucor::SUCCESS) return 2;
  // The free crop function and the tracker are installed beside the facade.
  Pellucor::ObjectTracker tracker(1, 0.5f, 0.1f);
  if (tracker.UpdateAndPredict(0, {3.0f, 4.0f}).x != 3.0f) return 4;
  if (getPaddedROI(cv::Mat(4, 4, CV_8UC3), -1, -1, 6, 6, cv::Scalar(255, 255, 255)).cols != 6) return 5;
  // A person box of our own: the pose estimator reads its model from modelsPath.
  std::vector<Pellucor::BoundingBox> person{{Pellucor::PERSON, 1.0f, {100.0f, 20.0f}, 80.0f, 200.0f}};
  std::vector<std::vector<Pellucor::Landmark>> poses;
  sdk.estimatePose(person, poses);
  std::printf("%s %zu\n", Pellucor::SDK::getVersion().c_str(), faces.size());
  std::printf("models %s\n", options.modelsPath.c_str());
  std::printf("poses %zu key points %zu\n", poses.size(), poses.empty() ? 0 : poses[0].size());
  return faces.empty() ? 0 : 3;
}
