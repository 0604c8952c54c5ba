// The face-analysis SDK's public header: the facade through which applications find and
// analyse faces, make and compare templates and search template collections.
//
// An instance holds one current image (always 8-bit RGB once set) and creates each analysis
// component the first time an operation needs it. Calls into one instance must not overlap;
// separate instances share nothing but the process-wide matcher.
#ifndef PELLUCOR_QZ_SDK_H_
#define PELLUCOR_QZ_SDK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qz_sdk_types.h"

namespace Pellucor {

class SDK {
 public:
  // The private implementation; its declaration is not installed.
  struct Impl;

  SDK();
  // Throws std::runtime_error when the options ask for the GPU.
  explicit SDK(const ConfigurationOptions& options);
  ~SDK();

  SDK(const SDK&) = delete;
  SDK& operator=(const SDK&) = delete;

  // "0.8.4071": carried by every template and part of the logger's name.
  static std::string getVersion();

  // Image intake. The pixels are tightly packed rows; the fifth argument is ignored.
  // With RGB the instance works on the caller's buffer without copying it: the caller keeps
  // it alive and unchanged until the next setImage or the instance's destruction.
  ErrorCode setImage(std::uint8_t* pixels, std::uint16_t width, std::uint16_t height,
                     ColorCode colorCode, int);
  ErrorCode setImage(std::string path);

  // Face operations on the current image.
  ErrorCode detectFaces(std::vector<FaceBoxAndLandmarks>& faces);
  // The widest face; among equally wide ones the highest-scored.
  ErrorCode detectLargestFace(FaceBoxAndLandmarks& face, bool& found);
  // Writes a ((marginTop + 112 + marginBottom) x scale) by
  // ((marginLeft + 112 + marginRight) x scale) RGB chip into the caller's buffer.
  ErrorCode extractAlignedFace(const FaceBoxAndLandmarks& face, std::uint8_t* chip,
                               int marginLeft, int marginTop, int marginRight,
                               int marginBottom, float scale);
  ErrorCode detectMask(const FaceBoxAndLandmarks& face, MaskLabel& label, float& score);
  ErrorCode detectGlasses(const FaceBoxAndLandmarks& face, GlassesLabel& label);
  ErrorCode estimateHeadOrientation(const FaceBoxAndLandmarks& face, float& yaw, float& pitch,
                                    float& roll);
  // `chip` is a 112 x 112 RGB chip (37632 bytes).
  ErrorCode estimateFaceImageQuality(std::uint8_t* chip, float& quality);
  // Writes `name` + ".jpg"; leaves the caller's chip in BGR order.
  void saveFaceImage(std::uint8_t* chip, std::string name);

  // Matching operations; collections are kept by the process-wide matcher.
  static ErrorCode getSimilarity(const Faceprint& a, const Faceprint& b,
                                 float& matchProbability, float& similarity);
  ErrorCode createDatabaseConnection(const std::string& target);
  ErrorCode createLoadCollection(const std::string& name);
  ErrorCode enrollTemplate(const Faceprint& faceprint, const std::string& identity,
                           std::string& uuid);
  ErrorCode removeByUUID(const std::string& uuid);
  ErrorCode removeByIdentity(const std::string& identity);
  ErrorCode identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                 float threshold);
  ErrorCode identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates,
                                  bool& found, unsigned int n, float threshold);
  ErrorCode batchIdentifyTopCandidate(const std::vector<Faceprint>& probes,
                                      std::vector<Candidate>& candidates,
                                      std::vector<bool>& found, float threshold);

  // Template operations. The chip forms take 112 x 112 RGB chips (37632 bytes each) and need
  // no current image; a null chip is refused with OPERATION_FAILED (in a batch its template
  // stays default-made while the other chips still get theirs).
  ErrorCode getFaceFeatureVector(std::uint8_t* chip, Faceprint& faceprint);
  ErrorCode getFaceFeatureVector(const FaceBoxAndLandmarks& face, Faceprint& faceprint);
  ErrorCode getLargestFaceFeatureVector(Faceprint& faceprint);
  ErrorCode getFaceFeatureVectors(std::vector<std::uint8_t*>& chips,
                                  std::vector<Faceprint>& faceprints);
  static std::string faceprintToJson(const Faceprint& faceprint);
  static ErrorCode jsonToFaceprint(const std::string& text, Faceprint& faceprint);

  // Object and body-pose operations on the current image (see padded_roi.h for the crop).
  // With no current image they find nothing and write no file. A missing body-pose model
  // file throws std::runtime_error out of estimatePose (when it meets a person) and drawPose.
  void detectObjects(std::vector<BoundingBox>& boxes);
  // "unknown" for a label outside the table.
  std::string getObjectLabelString(ObjectLabel label);
  // One key-point list per "person" box, in the boxes' order, in pixels of the current
  // image. Writes each person's crop to "tmp.jpg" in the working directory.
  void estimatePose(const std::vector<BoundingBox>& objects, std::vector<std::vector<Landmark>>& poses);
  // Writes the current image with the poses drawn to `name` + ".jpg".
  void drawPose(std::string name, const std::vector<std::vector<Landmark>>& poses);

  // Dense landmarks, blink and spoof checks on the current image.
  // Appends the 106 points of a face found in the current image to `points`.
  // OPERATION_FAILED, `points` untouched, with no current image or a face box whose rounded
  // corners do not span a crop inside the image with a longer side of at least 3 pixels.
  ErrorCode getFaceLandmarks(const FaceBoxAndLandmarks& face, std::vector<Point<int>>& points);
  // The openness (near 1 open, near 0 closed) of eye B, then eye A, of the first face the
  // check's own detector finds. OPERATION_FAILED, scores untouched, when none was scored.
  ErrorCode detectBlink(float& scoreB, float& scoreA);
  // The live-face probability of the current image (resized to 256 x 256): LIVE when it is
  // greater than `threshold`, else SPOOF. OPERATION_FAILED, label untouched, when the
  // inference failed or there is no current image.
  ErrorCode detectSpoof(SpoofLabel& label, float& score, float threshold);

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace Pellucor

#endif  // PELLUCOR_QZ_SDK_H_
