/*
 * Runs the camera's screening loop. Each iteration grabs a visible frame and waits for a thermal
 * frame. analyseFrame then takes the frame through the SDK (face, mask, glasses, chip, liveness,
 * orientation, eye duct) and returns an outcome, or nothing when a step fails. presentFrame walks
 * that outcome's fixed list of steps, which clear, draw and push the overlay, send the packet and
 * reset the averagers. The temperature statistics and both votes carry over from frame to frame
 * until a RESET step empties them.
 */
#include "yvekController.h"

#include <array>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base64.h"
#include "camera_geometry.h"
#include "configServer.h"
#include "faceTemperatureCheck.h"
#include "frameGrabber.h"
#include "glassesAvg.h"
#include "maskAvg.h"
#include "overlay.h"
#include "telemetryServer.h"
#include "temperatureText.h"
#include "thermalReader.h"
#include "timer.h"

namespace {

// The route query only asks the kernel which source address it would use towards this
// address; it sends no traffic.
const char kOutsideAddress[] = "8.8.8.8";

// Colour numbers handed to Overlay as they are: red for a face without a measurement, blue and
// green for a measured face and its eye duct.
const int kColorRed = 1;
const int kColorBlue = 2;
const int kColorGreen = 5;

// static_cast truncates each corner toward zero, so 12.9 becomes 12; the landmarks and the score
// are dropped.
ROI roiFromFace(const Pellucor::FaceBoxAndLandmarks& face) {
  ROI roi{};
  roi.left = static_cast<int>(face.topLeft.x);
  roi.top = static_cast<int>(face.topLeft.y);
  roi.right = static_cast<int>(face.bottomRight.x);
  roi.bottom = static_cast<int>(face.bottomRight.y);
  return roi;
}

// One step of showing and sending a frame's outcome. DRAW puts the outcome's boxes and texts
// on the overlay; RESET empties the temperature statistics and both votes.
enum class PresentationStep { CLEAR, DRAW, PUSH, SEND, RESET };

// Each outcome's steps, in their order.
const std::vector<PresentationStep>& presentationSteps(FrameOutcome::Kind kind) {
  using Step = PresentationStep;
  // The orders differ on purpose. NOT_LIVE sends before clearing and pushes an empty overlay.
  // NO_EYE_DUCT resets before drawing. MEASURED never resets, so statistics accumulate over
  // consecutive measured frames. The packet is built from the finished outcome, so a RESET before
  // SEND does not change it.
  static const std::vector<Step> kNoFace = {Step::CLEAR, Step::PUSH, Step::SEND, Step::RESET};
  static const std::vector<Step> kNotLive = {Step::SEND, Step::CLEAR, Step::PUSH, Step::RESET};
  static const std::vector<Step> kNoOrientation = {Step::CLEAR, Step::DRAW, Step::PUSH, Step::SEND,
                                                   Step::RESET};
  static const std::vector<Step> kNoEyeDuct = {Step::CLEAR, Step::RESET, Step::DRAW, Step::SEND, Step::PUSH};
  static const std::vector<Step> kMeasured = {Step::CLEAR, Step::DRAW, Step::SEND, Step::PUSH};
  // MEASURED leaves the switch and shares the final return with any kind not listed.
  switch (kind) {
    case FrameOutcome::Kind::NO_FACE:
      return kNoFace;
    case FrameOutcome::Kind::NOT_LIVE:
      return kNotLive;
    case FrameOutcome::Kind::NO_ORIENTATION:
      return kNoOrientation;
    case FrameOutcome::Kind::NO_EYE_DUCT:
      return kNoEyeDuct;
    case FrameOutcome::Kind::MEASURED:
      break;
  }
  return kMeasured;
}

// The Mat wraps the chip's bytes without copying, so the buffer must hold kFaceChipSide x
// kFaceChipSide x 3 bytes. The const_cast only satisfies the Mat constructor, because cvtColor
// reads the buffer and writes into `bgr`.
std::string chipAsBase64Jpeg(const FaceChip& chip) {
  // The chip stays in the SDK's RGB order; the encoder expects BGR.
  cv::Mat rgb(platform::kFaceChipSide, platform::kFaceChipSide, CV_8UC3,
              const_cast<unsigned char*>(chip.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", bgr, jpeg);
  // The packet carries the JPEG bytes as base64 text.
  return base64_encode(jpeg.data(), jpeg.size());
}

}  // namespace

YVEKController::YVEKController(const std::atomic<bool>& run) : Controller(run) {
  // The camera id is the text exec returns for this command: awk prints the seventh
  // whitespace-separated field of each line of the route query's output.
  command = std::string("ip route get ") + kOutsideAddress + " | awk '{print $7}'";
  cameraId = exec(command.c_str());

  Pellucor::ConfigurationOptions options;
  options.smallestFaceHeight = config.smallestFaceHeight;
  options.faceDetectionMode = config.faceDetectionMode;
  options.faceDetectionFilter = config.faceDetectionFilter;
  // The SDK is configured once from the face-detection settings; changing them needs a new
  // controller.
  sdk = std::make_unique<Pellucor::SDK>(options);

  // The canvas number has to exist before the frame grabber and the overlay, which both take it.
  canvasNumber = streamToCanvasNum(config.streamNumber);
  thermalReader =
      std::make_unique<ThermalReader>(logger, config.offsetTemperature, config.temperatureUnit, run);
  frameGrabber = std::make_unique<FrameGrabber>(logger, canvasNumber);
  // The overlay reads the grabber's corridor mode, so the grabber must be created first.
  overlay = std::make_unique<Overlay>(logger, canvasNumber, frameGrabber->mapping().corridorMode());
  httpServer = std::make_unique<HttpServer>(dataStore);
}

// The camera part goes first, in reverse order of creation (member order), then the base.
YVEKController::~YVEKController() = default;

unsigned int YVEKController::streamToCanvasNum(int stream) { return platform::canvasForStreamNumber(stream); }

// Empties the temperature window and both votes together, so the next face starts with no history.
void YVEKController::resetAveragers() {
  tempMetrics->clear();
  maskAvg->clear();
  glassesAvg->clear();
}

void YVEKController::runEventLoop() {
  while (run.load()) runIteration();
  // After the stop flag is seen, the overlay is cleared and pushed, so the display is left empty.
  overlay->clearOverlay();
  overlay->updateOverlay();
  logger->info("Kill signal recieved");  // misspelt on purpose: the logged text stays as it is
}

void YVEKController::runIteration() {
  // The timer is a local object, so it ends on every return path of the iteration.
  Timer timer(logger, false);
  // tick runs before the reads, so it happens on every iteration, including skipped ones.
  dataStore.tick();
  // A failed read ends the iteration with nothing drawn or sent, and the overlay keeps the
  // previous frame's content.
  if (!grabVisibleFrame()) return;
  if (!readThermalFrame()) return;
  screenFrame();
}

bool YVEKController::grabVisibleFrame() {
  if (!frameGrabber->grabFrame()) {
    logger->warn("Unable to grab visible light frame");
    return false;
  }
  return true;
}

bool YVEKController::readThermalFrame() { return thermalReader->readThermalFrame(); }

Pellucor::ErrorCode YVEKController::setFrame(const cv::Mat& frame) {
  // The frame's width and height are narrowed to uint16_t, and the buffer is passed as RGB.
  return sdk->setImage(frame.data, static_cast<uint16_t>(frame.cols), static_cast<uint16_t>(frame.rows),
                       Pellucor::ColorCode::RGB, 0);
}

Pellucor::ErrorCode YVEKController::classifyMask(const Pellucor::FaceBoxAndLandmarks& face,
                                                 Pellucor::MaskLabel& label, float& score) {
  return sdk->detectMask(face, label, score);
}

Pellucor::ErrorCode YVEKController::classifyGlasses(const Pellucor::FaceBoxAndLandmarks& face,
                                                    Pellucor::GlassesLabel& label) {
  return sdk->detectGlasses(face, label);
}

// No margins and scale 1: a chip of kFaceChipSide pixels square.
Pellucor::ErrorCode YVEKController::cutChip(const Pellucor::FaceBoxAndLandmarks& face, FaceChip& chip) {
  return sdk->extractAlignedFace(face, chip.data(), 0, 0, 0, 0, 1.0f);
}

Pellucor::ErrorCode YVEKController::estimateOrientation(const Pellucor::FaceBoxAndLandmarks& face, float& yaw,
                                                        float& pitch, float& roll) {
  return sdk->estimateHeadOrientation(face, yaw, pitch, roll);
}

// Virtual so a test can capture each packet instead of handing it to the telemetry server.
void YVEKController::sendPacket(const std::string& packet) { telemetryServer->sendData(packet); }

void YVEKController::screenFrame() {
  const std::optional<FrameOutcome> outcome = analyseFrame();
  // A skipped frame has no presentation steps: no overlay change, no packet and no reset.
  if (outcome) presentFrame(*outcome);
}

// Logs the reason and returns nullopt, so each failing step can return its result directly.
std::optional<FrameOutcome> YVEKController::skipFrame(const char* why) {
  logger->warn(why);
  return std::nullopt;
}

std::optional<FrameOutcome> YVEKController::analyseFrame() {
  // The SDK reads this buffer in place: it must stay unchanged until the last SDK call.
  cv::Mat frame = frameGrabber->preprocessFrame();
  // A failed setImage skips the frame before any detection runs.
  if (setFrame(frame) != Pellucor::ErrorCode::SUCCESS) return skipFrame("Unable to set the image");

  FrameOutcome outcome;
  Pellucor::FaceBoxAndLandmarks face;
  bool found = false;
  sdk->detectLargestFace(face, found);
  // A frame without a face carries no votes, chip or region; the NO_FACE steps answer it with a
  // reset.
  if (!found) {
    outcome.kind = FrameOutcome::Kind::NO_FACE;
    return outcome;
  }

  // A vote once taken stays counted, also when a later step skips the frame.
  Pellucor::MaskLabel maskLabel = Pellucor::MaskLabel::NO_MASK;
  float maskScore = 0.0f;
  if (classifyMask(face, maskLabel, maskScore) != Pellucor::ErrorCode::SUCCESS) {
    return skipFrame("Unable to determine mask status");
  }
  // The outcome carries the averager's answer, not this frame's raw label.
  outcome.maskVote = maskAvg->getAvg(maskLabel);

  Pellucor::GlassesLabel glassesLabel = Pellucor::GlassesLabel::NO_GLASSES;
  if (classifyGlasses(face, glassesLabel) != Pellucor::ErrorCode::SUCCESS) {
    return skipFrame("Unable to determine eyeglasses status");
  }
  outcome.glassesVote = glassesAvg->getAvg(glassesLabel);

  // Shared, because the same chip is later handed to the data store; a face that fails the
  // liveness check never reaches that hand-over.
  auto chip = std::make_shared<FaceChip>();  // value-initialised: zero-filled
  if (cutChip(face, *chip) != Pellucor::ErrorCode::SUCCESS) {
    return skipFrame("Unable to extract aligned face");
  }
  outcome.chipText = chipAsBase64Jpeg(*chip);

  CoordinateMapping& mapping = frameGrabber->mapping();
  // `face` stays in analysed-frame coordinates for the SDK calls, while `displayFace` gives the
  // regions that are drawn and sent.
  const Pellucor::FaceBoxAndLandmarks displayFace = mapping.toDisplay(face);
  outcome.faceRegion = roiFromFace(displayFace);

  // The check runs only when configured; a NOT_LIVE face returns before its chip is stored.
  if (config.livenessCheck && !faceLooksLive(outcome.faceRegion)) {
    outcome.kind = FrameOutcome::Kind::NOT_LIVE;
    return outcome;
  }

  dataStore.updateData(chip);

  float yaw = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
  // A failed orientation estimate is not a skip: the face is still drawn and reported, as a packet
  // without an eye duct.
  if (estimateOrientation(face, yaw, pitch, roll) != Pellucor::ErrorCode::SUCCESS) {
    outcome.kind = FrameOutcome::Kind::NO_ORIENTATION;
    return outcome;
  }

  ROI thermalEyeDuctRegion{};
  // Both calls run before the test, so the thermal conversion is made even when the canvas
  // placement failed; either false gives NO_EYE_DUCT.
  const bool eyeDuctOnCanvas = mapping.getEyeDuctROI(displayFace, yaw, outcome.eyeDuctRegion);
  const bool eyeDuctOnThermal =
      mapping.convertROItoThermalReference(outcome.eyeDuctRegion, thermalEyeDuctRegion);
  if (!(eyeDuctOnCanvas && eyeDuctOnThermal)) {
    outcome.kind = FrameOutcome::Kind::NO_EYE_DUCT;
    return outcome;
  }

  // Only a MEASURED outcome adds a reading to the temperature statistics; a non-finite maximum is
  // kept out of the window by getMetrics.
  outcome.eyeDuctMax = thermalReader->getMaxTempInRegion(thermalEyeDuctRegion);
  tempMetrics->getMetrics(outcome.eyeDuctMax, outcome.metrics);
  outcome.kind = FrameOutcome::Kind::MEASURED;
  return outcome;
}

bool YVEKController::faceLooksLive(const ROI& faceRegion) {
  CoordinateMapping& mapping = frameGrabber->mapping();
  ROI thermalFaceRegion{};
  // The conversion's own bounds result is ignored here; adjustROI instead clamps a partly outside
  // region to the thermal frame before averaging.
  mapping.convertROItoThermalReference(faceRegion, thermalFaceRegion);
  // A face region wholly outside the thermal frame fails.
  return mapping.adjustROI(thermalFaceRegion) &&
         faceTemperatureIsLive(thermalReader->getAvgTempInRegion(thermalFaceRegion),
                               config.temperatureUnit == DbManager::TemperatureUnit::FAHRENHEIT);
}

void YVEKController::presentFrame(const FrameOutcome& outcome) {
  for (const PresentationStep step : presentationSteps(outcome.kind)) {
    switch (step) {
      case PresentationStep::CLEAR:
        overlay->clearOverlay();
        break;
      case PresentationStep::DRAW:
        drawOutcome(outcome);
        break;
      case PresentationStep::PUSH:
        overlay->updateOverlay();
        break;
      case PresentationStep::SEND:
        // The packet is built when this step runs, so its time stamp is taken then, not when the
        // frame was analysed.
        sendPacket(packetOf(outcome));
        break;
      case PresentationStep::RESET:
        resetAveragers();
        break;
    }
  }
}

void YVEKController::drawOutcome(const FrameOutcome& outcome) {
  int thickness = 0;
  overlay->getSuggestedBboxThickness(thickness);
  // An outcome that is drawn but not measured gets only a red face box; NO_FACE and NOT_LIVE have
  // no DRAW step at all.
  if (outcome.kind != FrameOutcome::Kind::MEASURED) {
    overlay->drawRectangle(outcome.faceRegion, thickness, kColorRed);
    return;
  }

  // The line is built even when drawing the temperature is switched off.
  const std::string text =
      temperatureText(config.displayText, outcome.metrics.average, thermalReader->getUnitStr());
  cv::Point lineOrigin(0, 0);
  overlay->getSuggestedTextOrigin(lineOrigin, 0);
  double textScale = 0.0;
  int textThickness = 0;
  overlay->getSuggestedTextSize(textScale, textThickness);

  overlay->drawRectangle(outcome.faceRegion, thickness, kColorBlue);
  overlay->drawRectangle(outcome.eyeDuctRegion, thickness, kColorGreen);
  if (config.drawTemperature) {
    overlay->drawText(text, lineOrigin, textScale, textThickness, config.displayTextColor);
  }
  if (config.drawMask) {
    cv::Point maskOrigin(0, 0);
    overlay->getSuggestedTextOrigin(maskOrigin, 1);
    // The mask text follows the averaged vote, not this frame's label.
    if (outcome.maskVote == Pellucor::MaskLabel::MASK) {
      overlay->drawText("Mask", maskOrigin, textScale, textThickness, kColorGreen);
    } else {
      overlay->drawText("No Mask", maskOrigin, textScale, textThickness, kColorRed);
    }
  }
}

std::string YVEKController::packetOf(const FrameOutcome& outcome) {
  switch (outcome.kind) {
    case FrameOutcome::Kind::NO_FACE:
      return getNoFaceDetectedJson();
    case FrameOutcome::Kind::NOT_LIVE:
      // A face that failed the liveness check reports false; with the check off, the member is
      // dropped anyway.
      return getNoEyeductDetectedJson(outcome.faceRegion, outcome.chipText, outcome.maskVote,
                                      outcome.glassesVote, false);
    case FrameOutcome::Kind::NO_ORIENTATION:
    case FrameOutcome::Kind::NO_EYE_DUCT:
      // These outcomes either passed the liveness check or did not run it, so true is passed.
      return getNoEyeductDetectedJson(outcome.faceRegion, outcome.chipText, outcome.maskVote,
                                      outcome.glassesVote, true);
    case FrameOutcome::Kind::MEASURED:
      break;
  }
  return getPacketJson(outcome.eyeDuctMax, outcome.metrics, outcome.faceRegion, outcome.eyeDuctRegion,
                       outcome.chipText, outcome.maskVote, outcome.glassesVote);
}
