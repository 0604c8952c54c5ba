// The camera controller: the camera id, the screening loop's SDK instance, the thermal
// reader, the frame grabber and the overlay, the screening loop and its telemetry packets.
#ifndef PELLUCOR_APP_YVEK_CONTROLLER_H_
#define PELLUCOR_APP_YVEK_CONTROLLER_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "controller.h"
#include "frameOutcome.h"
#include "qz_sdk.h"
#include "roi.h"
#include "tempMetrics.h"

namespace cv {
class Mat;
}

class FrameGrabber;
class Overlay;
class ThermalReader;

class YVEKController : public Controller {
 public:
  explicit YVEKController(const std::atomic<bool>& run);
  ~YVEKController() override;

  void runEventLoop() override;

  // Display canvas of a stream number: 1 gives 0, 3 gives 1, anything else 2.
  static unsigned int streamToCanvasNum(int stream);

  std::string getNoFaceDetectedJson();
  std::string getNoEyeductDetectedJson(const ROI& face, const std::string& chipBase64,
                                       const Pellucor::MaskLabel& mask, const Pellucor::GlassesLabel& glasses,
                                       bool livenessPassed);
  std::string getPacketJson(float eyeDuctMax, const TempMetrics::Metrics& metrics, const ROI& face,
                            const ROI& eyeDuct, const std::string& chipBase64,
                            const Pellucor::MaskLabel& mask, const Pellucor::GlassesLabel& glasses);

 protected:
  // One iteration of the loop, without the look at the stop flag.
  void runIteration();
  // The three stages of one iteration. They are apart so that the iteration's own work can
  // be measured without the blocking thermal read.
  // Grabs the visible frame; false (logged) when the frame is to be skipped.
  bool grabVisibleFrame();
  // Waits for a whole thermal frame; false when the frame is to be skipped: it ended short
  // (the reader logs the outage once) or a stop came during the wait.
  bool readThermalFrame();
  // Everything after the reads: analysis and measurement, then overlay and packet.
  void screenFrame();

  // The iteration's SDK calls and its packet hand-over, each on its own, so that a test can
  // make a call fail as the SDK may and read the packets as they leave.
  virtual Pellucor::ErrorCode setFrame(const cv::Mat& frame);
  virtual Pellucor::ErrorCode classifyMask(const Pellucor::FaceBoxAndLandmarks& face,
                                           Pellucor::MaskLabel& label, float& score);
  virtual Pellucor::ErrorCode classifyGlasses(const Pellucor::FaceBoxAndLandmarks& face,
                                              Pellucor::GlassesLabel& label);
  virtual Pellucor::ErrorCode cutChip(const Pellucor::FaceBoxAndLandmarks& face, FaceChip& chip);
  virtual Pellucor::ErrorCode estimateOrientation(const Pellucor::FaceBoxAndLandmarks& face, float& yaw,
                                                  float& pitch, float& roll);
  virtual void sendPacket(const std::string& packet);

 private:
  // The SDK's look at the frame, the liveness check, the eye duct's placement and its
  // reading; none when the frame is skipped (logged).
  std::optional<FrameOutcome> analyseFrame();
  std::optional<FrameOutcome> skipFrame(const char* why);
  // The face's mean temperature lies in the living range; false too when the face region
  // lies wholly outside the thermal frame.
  bool faceLooksLive(const ROI& faceRegion);
  // The overlay, the packet and the averagers of one outcome, in that outcome's order.
  void presentFrame(const FrameOutcome& outcome);
  void drawOutcome(const FrameOutcome& outcome);
  std::string packetOf(const FrameOutcome& outcome);
  void resetAveragers();

  std::string command;
  std::string cameraId;
  std::unique_ptr<Pellucor::SDK> sdk;
  std::unique_ptr<ThermalReader> thermalReader;
  std::unique_ptr<FrameGrabber> frameGrabber;
  std::unique_ptr<Overlay> overlay;
  unsigned int canvasNumber = 0;
};

#endif  // PELLUCOR_APP_YVEK_CONTROLLER_H_
