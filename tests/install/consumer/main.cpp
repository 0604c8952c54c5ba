#include <qz_sdk.h>

#include <cstdio>
#include <vector>

int main() {
  Pellucor::SDK sdk;
  std::vector<unsigned char> grey(320 * 240 * 3, 128);
  if (sdk.setImage(grey.data(), 320, 240, Pellucor::RGB, 0) != Pellucor::SUCCESS) return 1;
  std::vector<Pellucor::FaceBoxAndLandmarks> faces;
  if (sdk.detectFaces(faces) != Pellucor::SUCCESS) return 2;
  std::printf("%s %zu\n", Pellucor::SDK::getVersion().c_str(), faces.size());
  return faces.empty() ? 0 : 3;
}
