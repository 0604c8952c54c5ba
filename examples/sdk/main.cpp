// The SDK's main road in one program: the widest face of each photograph, its template, the
// probe compared with every photograph, then the photographs enrolled in a collection and the
// collection searched with the probe.
//     sdk_example PROBE PHOTO...
#include <pellucor/qz_sdk.h>

#include <cstdio>
#include <string>
#include <vector>

// The template of the widest face in the photograph at `path`.
bool widestFaceTemplate(Pellucor::SDK& sdk, const std::string& path, Pellucor::Faceprint& faceprint) {
  if (sdk.setImage(path) != Pellucor::SUCCESS) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  Pellucor::FaceBoxAndLandmarks face;
  bool found = false;
  if (sdk.detectLargestFace(face, found) != Pellucor::SUCCESS || !found) {
    std::fprintf(stderr, "no face in %s\n", path.c_str());
    return false;
  }
  return sdk.getFaceFeatureVector(face, faceprint) == Pellucor::SUCCESS;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROBE PHOTO...\n", argv[0]);
    return 2;
  }
  Pellucor::ConfigurationOptions options;
  options.databaseManagementSystem = Pellucor::MEMORY_ONLY;  // SQLITE keeps it in a file
  Pellucor::SDK sdk(options);

  Pellucor::Faceprint probe;
  if (!widestFaceTemplate(sdk, argv[1], probe)) return 1;
  if (sdk.createDatabaseConnection("") != Pellucor::SUCCESS ||
      sdk.createLoadCollection("example") != Pellucor::SUCCESS) {
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    Pellucor::Faceprint photo;
    if (!widestFaceTemplate(sdk, argv[i], photo)) return 1;
    float probability = 0, similarity = 0;
    Pellucor::SDK::getSimilarity(probe, photo, probability, similarity);
    std::printf("%s: similarity %.2f, match probability %.2f\n", argv[i], similarity, probability);
    std::string uuid;
    if (sdk.enrollTemplate(photo, argv[i], uuid) != Pellucor::SUCCESS) return 1;
  }

  Pellucor::Candidate best;
  bool found = false;
  const float threshold = 0.319f;  // a match probability of 0.5 for "lite" templates
  if (sdk.identifyTopCandidate(probe, best, found, threshold) != Pellucor::SUCCESS) return 1;
  if (found) {
    std::printf("best match: %s (similarity %.2f)\n", best.identity.c_str(), best.similarity);
  } else {
    std::printf("no match above %.3f\n", threshold);
  }
  return 0;
}
