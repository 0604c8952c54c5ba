// Public value types of the face-analysis SDK: construction options, results, labels and
// the result code. Plain records, copied and moved member by member.
#ifndef PELLUCOR_QZ_SDK_TYPES_H_
#define PELLUCOR_QZ_SDK_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace Pellucor {

enum RecognitionModel : std::int32_t { LITE = 0, QZV4 = 1 };

// The detector tests only for ROBUST; any other value behaves as VERSATILE.
enum FaceDetectionMode : std::int32_t { ROBUST = 0, VERSATILE = 1 };

// Values outside 0 to 2 behave as UNFILTERED.
enum FaceDetectionFilter : std::int32_t { HIGH_RECALL = 0, HIGH_PRECISION = 1, BALANCED = 2, UNFILTERED = 3 };

enum DatabaseManagementSystem : std::int32_t { SQLITE = 0, POSTGRESQL = 1, MEMORY_ONLY = 2 };

enum ColorCode : std::int32_t { BGR = 0, RGB = 1, BGRA = 2, RGBA = 3, GRAY = 4, YUV_I420 = 5, YUV_NV12 = 6 };

// 1 and 4 are deliberately unassigned.
enum ErrorCode : std::int32_t {
  SUCCESS = 0,
  IMAGE_READ_FAILED = 2,
  UNSUPPORTED_COLOR_CODE = 3,
  NO_FACE_FOUND = 5,
  OPERATION_FAILED = 6,
  COLLECTION_LOAD_FAILED = 7,
  DATABASE_CONNECTION_FAILED = 8,
  ENROLLMENT_FAILED = 9
};

enum MaskLabel : std::int32_t { MASK = 0, NO_MASK = 1 };
enum GlassesLabel : std::int32_t { GLASSES = 0, NO_GLASSES = 1 };

// The spoof score is the probability of a live face: LIVE when it lies above the caller's
// threshold, SPOOF otherwise (also when it is not a number).
enum SpoofLabel : std::int32_t { LIVE = 0, SPOOF = 1 };

// The value indexes the object detector's text table.
enum ObjectLabel : std::int32_t {
  BACKGROUND = 0,
  AEROPLANE = 1,
  BICYCLE = 2,
  BIRD = 3,
  BOAT = 4,
  BOTTLE = 5,
  BUS = 6,
  CAR = 7,
  CAT = 8,
  CHAIR = 9,
  COW = 10,
  DININGTABLE = 11,
  DOG = 12,
  HORSE = 13,
  MOTORBIKE = 14,
  PERSON = 15,
  POTTEDPLANT = 16,
  SHEEP = 17,
  SOFA = 18,
  TRAIN = 19,
  TVMONITOR = 20
};

struct ConfigurationOptions {
  RecognitionModel recognitionModel = LITE;
  int objectDetectorModel = 0;
  // -1: automatic (image height / 32).
  int smallestFaceHeight = 20;
  FaceDetectionMode faceDetectionMode = VERSATILE;
  FaceDetectionFilter faceDetectionFilter = BALANCED;
  DatabaseManagementSystem databaseManagementSystem = SQLITE;
  std::string modelsPath = "./";
  bool matchSpeedOpt = false;
  bool useGpu = false;
  int deviceIndex = 0;
};

template <typename T>
struct Point {
  T x{};
  T y{};
};

struct FaceBoxAndLandmarks {
  Point<float> topLeft;
  Point<float> bottomRight;
  // Exactly five points when filled: left eye, right eye, nose tip, left and right mouth
  // corner ("left" meaning the image's left). Not clamped into the image.
  std::vector<Point<float>> landmarks;
  float score;
};

struct ModelOptions {
  bool matchSpeedOpt = false;
};

struct Faceprint {
  // 128 unit-length floats, or with matchSpeedOpt 16-bit integers packed two per slot.
  std::vector<float> featureVector;
  std::string sdkVersion;
  std::string modelName;
  ModelOptions modelOptions;
};

struct Candidate {
  float similarity;
  float matchProbability;
  std::string identity;
  std::string uuid;
};

struct Landmark {
  float x;
  float y;
  float score;
  std::string name;
};

struct BoundingBox {
  ObjectLabel label;
  float probability;
  Point<float> topLeft;
  float width;
  float height;
};

}  // namespace Pellucor

#endif  // PELLUCOR_QZ_SDK_TYPES_H_
