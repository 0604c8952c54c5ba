// The face-analysis SDK's public header: the facade through which applications find and
// analyse faces, make and compare templates and search template collections.
//
// An instance holds one current image (always 8-bit RGB once set) and creates each analysis
// component the first time an operation needs it. Calls into one instance must not overlap;
// separate instances share nothing but the process-wide matcher.
//
// Include it as <pellucor/qz_sdk.h>. Operations report through ErrorCode; what throws is
// said at each operation. A component that cannot be created (the body-pose model file
// missing, or its networks not loading) throws out of the operation that needed it, and the
// next such call tries again.
//
// Files: relative names are taken in the working directory. Besides the files a caller
// names (an image for setImage, a SQLite database), the SDK reads only the body-pose model,
// modelsPath + "/body_pose_estimator_v1.pellucor" (modelsPath "./" by default; the installed
// package names its folder in pellucor_MODELS_DIR). It writes files only from saveFaceImage,
// drawPose and estimatePose ("tmp.jpg").
//
// Memory: an image may hold at most 2^26 pixels (67108864; a 50 MP photo, 8160 x 6120, fits),
// as a buffer or as a file. On an image within that budget no operation needs more than 8
// times the image's bytes plus 64 MB beside the image itself (face detection and the blink
// check, which runs a detection, come closest, at about 6.8 times with the default
// smallestFaceHeight; the detector's input shrinks with the square of a larger one), and crops
// are held to the same budget.
//
// Templates: only templates a recognizer of this SDK could have made are compared, enrolled
// or searched for: model "lite" or "qzv4", with matchSpeedOpt clear 128 finite floats, with
// it set 64 ("lite") or 125 ("qzv4") slots of packed 16-bit values, and in either form a
// Euclidean length of at most 1.01 (packed values read as fractions of 32768). Shorter ones,
// such as an average of several captures, pass. Others are refused with a code before the
// matcher sees them, so they never fix the kind of template of an empty collection.
// jsonToFaceprint reads any template; it refuses only numbers beyond float range.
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
  // The first instance of the process that reaches the matcher (every matching operation
  // but getSimilarity, and createDatabaseConnection with MEMORY_ONLY) creates it from its
  // own options, databaseManagementSystem and logger included; every later instance shares
  // that matcher and its collection, whatever its own options say.
  explicit SDK(const ConfigurationOptions& options);
  ~SDK();

  SDK(const SDK&) = delete;
  SDK& operator=(const SDK&) = delete;

  // "0.8.4071": carried by every template and part of the logger's name.
  static std::string getVersion();

  // Image intake. The pixels are tightly packed rows; the fifth argument is ignored.
  // With RGB the instance works on the caller's buffer without copying it: the caller keeps
  // it alive and unchanged until the next setImage or the instance's destruction.
  // The other layouts are converted by OpenCV, which throws cv::Exception for an empty
  // buffer and, with YUV_I420 or YUV_NV12, for an odd width or height; the current image
  // then stays as it was. More than 2^26 pixels: IMAGE_READ_FAILED and a warning that the
  // image is too large, the buffer unread and the current image as it was.
  ErrorCode setImage(std::uint8_t* pixels, std::uint16_t width, std::uint16_t height, ColorCode colorCode,
                     int);
  // A file of at most 512 MiB in any format OpenCV's reader decodes (PNG, JPEG, BMP, WebP,
  // PBM/PGM/PPM, PAM, PFM, TIFF, JPEG 2000, Radiance HDR, Sun raster), read as that reader
  // reads it, EXIF orientation included, streamed rather than copied. IMAGE_READ_FAILED, the
  // current image as it was, for a file that cannot be decoded; for one over the budget or of
  // a side over 65535 (refused as the decoder reads the size from the header, before the frame
  // is allocated, with a warning that the image is too large); for a JPEG that ends before its
  // first coded data or a progressive one of more than 100 scans; and for what is not a
  // regular file (a FIFO, a directory, a device: refused without being opened). Never throws.
  ErrorCode setImage(std::string path);

  // Face operations on the current image.
  ErrorCode detectFaces(std::vector<FaceBoxAndLandmarks>& faces);
  // The widest face; among equally wide ones the highest-scored.
  ErrorCode detectLargestFace(FaceBoxAndLandmarks& face, bool& found);
  // Writes a ((marginTop + 112 + marginBottom) x scale) by
  // ((marginLeft + 112 + marginRight) x scale) RGB chip into the caller's buffer.
  // extractAlignedFace, detectMask and detectGlasses return OPERATION_FAILED, outputs
  // untouched, with no current image, for landmarks that give no alignment, and when the
  // chip, or the part of the image it is cut from, has a side over 32766 (the image
  // library's limit for a warp); the image itself may be of any size within the budget.
  ErrorCode extractAlignedFace(const FaceBoxAndLandmarks& face, std::uint8_t* chip, int marginLeft,
                               int marginTop, int marginRight, int marginBottom, float scale);
  ErrorCode detectMask(const FaceBoxAndLandmarks& face, MaskLabel& label, float& score);
  ErrorCode detectGlasses(const FaceBoxAndLandmarks& face, GlassesLabel& label);
  ErrorCode estimateHeadOrientation(const FaceBoxAndLandmarks& face, float& yaw, float& pitch, float& roll);
  // `chip` is a 112 x 112 RGB chip (37632 bytes).
  ErrorCode estimateFaceImageQuality(std::uint8_t* chip, float& quality);
  // Writes `name` + ".jpg" (a relative name in the working directory) and reports no
  // failure; leaves the caller's chip in BGR order.
  void saveFaceImage(std::uint8_t* chip, std::string name);

  // Matching operations; collections are kept by the process-wide matcher (see the
  // constructor). A similarity grows as two templates grow alike; a match probability maps
  // it through a fixed curve of the template's model (0.5 near a similarity of 0.319 for
  // "lite", 0.268 for "qzv4").
  // Each operation that reaches the matcher throws std::invalid_argument for an unsupported
  // databaseManagementSystem. A template whose length, model or options differ from those
  // of its collection throws std::runtime_error out of enrolment and identification. With
  // PostgreSQL, a connection lost during an enrolment or removal gives ENROLLMENT_FAILED or
  // OPERATION_FAILED (logged); one already gone when the change begins, or lost when it
  // commits, throws the store library's exception (pqxx::failure) out of the operation. A
  // commit whose answer was lost on the way back throws pqxx::in_doubt_error although the
  // change may have been stored (other processes then hold the template, and this one after
  // its reload): a retried enrolment can then store a second row, so look the identity up
  // before retrying.
  // Templates that break the rule of the file's head are refused: OPERATION_FAILED from
  // getSimilarity (outputs untouched) and the searches (`found` false, the candidate
  // untouched, the list empty), ENROLLMENT_FAILED from enrollTemplate; in a batch such a probe
  // keeps its entry and a false flag.
  // OPERATION_FAILED for templates of different lengths.
  static ErrorCode getSimilarity(const Faceprint& a, const Faceprint& b, float& matchProbability,
                                 float& similarity);
  // A SQLite database file (a relative path in the working directory) or a PostgreSQL
  // connection text, whose malformed form throws std::runtime_error. With MEMORY_ONLY the
  // target is not used and the call succeeds at once. Processes may share one SQLite file:
  // each statement that finds it locked by another waits up to 5 seconds, then the operation
  // fails with its code (nothing acknowledged is lost); an operation of several statements
  // waits that long for each, so a load can wait 10 seconds or more. Processes sharing a
  // SQLite file do not see each other's changes until they load the collection again.
  ErrorCode createDatabaseConnection(const std::string& target);
  // Loads the named collection, or creates it: a new collection is created whole or not at
  // all (a power cut or a full disk leaves none), and one that an earlier release left
  // half-made, holding no metadata, is completed. COLLECTION_LOAD_FAILED when the load did not
  // complete: the store could not be read, or a stored row is no template (not stored as
  // bytes, a length that is not a multiple of 4) or its metadata cannot be read. Each such
  // row is logged at error level with its UUID and stays in the store; every row that can be
  // read is loaded and can be searched. Until a load of a collection succeeds, enrollTemplate
  // returns ENROLLMENT_FAILED and the removals OPERATION_FAILED, and nothing is written, so
  // nothing is acknowledged that no process could load: mend or delete the logged rows, then
  // load again.
  // With PostgreSQL, a change made by another process reaches this one's collection within
  // the notification poll (PELLUCOR_NOTIFICATION_POLL_MS, a minute by default) plus about a
  // second, however many searches run meanwhile. While the server cannot be reached, changes
  // fail as said above, and searches still answer SUCCESS from the collection in memory: a
  // template that another process removed shortly before the outage still matches until this
  // process has reconnected and reloaded the collection, which it does on its own once the
  // server is back.
  ErrorCode createLoadCollection(const std::string& name);
  ErrorCode enrollTemplate(const Faceprint& faceprint, const std::string& identity, std::string& uuid);
  ErrorCode removeByUUID(const std::string& uuid);
  ErrorCode removeByIdentity(const std::string& identity);
  // `threshold` is a similarity: a candidate must lie strictly above it. With nothing found,
  // `found` is false and the candidate holds the threshold as similarity and its match
  // probability; its identity and UUID are left as passed in, so check `found`.
  ErrorCode identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found, float threshold);
  // The best `n` candidates whose similarity is at least `threshold`, best first. With n of
  // 1 this is identifyTopCandidate (strictly above `threshold`) and the list always holds one
  // entry, also when nothing was found: a placeholder with identity "" and the threshold's
  // probability (0.909 at threshold 0.5 for "lite"); check `found`, not the list's size.
  ErrorCode identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                  unsigned int n, float threshold);
  // identifyTopCandidate for each probe, on OpenMP threads, on the entries `candidates`
  // already holds (a probe with nothing found keeps its entry's identity and UUID). A probe
  // that the matcher refuses by an exception is logged and left with its flag false; the
  // call still succeeds.
  ErrorCode batchIdentifyTopCandidate(const std::vector<Faceprint>& probes,
                                      std::vector<Candidate>& candidates, std::vector<bool>& found,
                                      float threshold);

  // Template operations. The chip forms take 112 x 112 RGB chips (37632 bytes each) and need
  // no current image; a null chip is refused with OPERATION_FAILED (in a batch its template
  // stays default-made while the other chips still get theirs).
  ErrorCode getFaceFeatureVector(std::uint8_t* chip, Faceprint& faceprint);
  ErrorCode getFaceFeatureVector(const FaceBoxAndLandmarks& face, Faceprint& faceprint);
  ErrorCode getLargestFaceFeatureVector(Faceprint& faceprint);
  ErrorCode getFaceFeatureVectors(std::vector<std::uint8_t*>& chips, std::vector<Faceprint>& faceprints);
  static std::string faceprintToJson(const Faceprint& faceprint);
  // OPERATION_FAILED, the template untouched, for JSON without a required key and for a
  // float value beyond float range (it would be infinite). Text that is no JSON, or values
  // of the wrong type, throw nlohmann::json's exception (nlohmann::json::exception); a model
  // option other than "none" and "matchSpeedOpt" throws std::runtime_error.
  static ErrorCode jsonToFaceprint(const std::string& text, Faceprint& faceprint);

  // Object and body-pose operations on the current image (see padded_roi.h for the crop).
  // With no current image they find nothing and write no file. A missing body-pose model
  // file, or one whose networks do not load, throws std::runtime_error out of estimatePose
  // (when it meets a person) and drawPose; the next call tries again.
  void detectObjects(std::vector<BoundingBox>& boxes);
  // "unknown" for a label outside the table.
  std::string getObjectLabelString(ObjectLabel label);
  // One key-point list per "person" box, in the boxes' order, in pixels of the current
  // image. Writes each person's crop to "tmp.jpg" in the working directory, replacing the
  // file of the person before. A person whose padded crop would hold more than 2^26 pixels
  // (a wide, flat box: the margin of both axes comes from the width) gets an empty list.
  void estimatePose(const std::vector<BoundingBox>& objects, std::vector<std::vector<Landmark>>& poses);
  // Writes the current image with the poses drawn to `name` + ".jpg" (a relative name in
  // the working directory); a file that cannot be written is left out silently.
  void drawPose(std::string name, const std::vector<std::vector<Landmark>>& poses);

  // Dense landmarks, blink and spoof checks on the current image.
  // Appends the 106 points of a face found in the current image to `points`.
  // OPERATION_FAILED, `points` untouched, with no current image or a face box whose rounded
  // corners do not span a crop inside the image with a longer side of at least 3 pixels,
  // or whose longer side squared exceeds 2^26 pixels.
  ErrorCode getFaceLandmarks(const FaceBoxAndLandmarks& face, std::vector<Point<int>>& points);
  // The openness (near 1 open, near 0 closed) of eye B, then eye A, of the first face the
  // check's own detector finds. Eye A is the eye on the image's left (dense landmarks 52 to
  // 57), eye B the one on its right (58 to 63). OPERATION_FAILED, scores untouched, when
  // none was scored.
  ErrorCode detectBlink(float& scoreB, float& scoreA);
  // The live-face probability of the current image as a whole, resized to 256 x 256: it
  // expects a face crop, so set the crop as the current image first. LIVE when the score
  // is greater than `threshold`, else SPOOF. OPERATION_FAILED, label untouched, when the
  // inference failed or there is no current image.
  ErrorCode detectSpoof(SpoofLabel& label, float& score, float threshold);

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace Pellucor

#endif  // PELLUCOR_QZ_SDK_H_
