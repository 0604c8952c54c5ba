#include <padded_roi.h>
#include <qz_sdk.h>
#include <tracker/object_tracker.h>

#include <cstdio>
#include <vector>

int main() {
  Pellucor::SDK sdk;
  std::vector<unsigned char> grey(320 * 240 * 3, 128);
  if (sdk.setImage(grey.data(), 320, 240, Pellucor::RGB, 0) != Pellucor::SUCCESS) return 1;
  std::vector<Pellucor::FaceBoxAndLandmarks> faces;
  if (sdk.detectFaces(faces) != Pellucor::SUCCESS) return 2;
  // The free crop function and the tracker are installed beside the facade.
  Pellucor::ObjectTracker tracker(1, 0.5f, 0.1f);
  if (tracker.UpdateAndPredict(0, {3.0f, 4.0f}).x != 3.0f) return 4;
  if (getPaddedROI(cv::Mat(4, 4, CV_8UC3), -1, -1, 6, 6, cv::Scalar(255, 255, 255)).cols != 6) return 5;
  std::printf("%s %zu\n", Pellucor::SDK::getVersion().c_str(), faces.size());
  return faces.empty() ? 0 : 3;
}
