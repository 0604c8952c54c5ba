#include "yvekController.h"

#include <array>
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

const int kColorRed = 1;
const int kColorBlue = 2;
const int kColorGreen = 5;

ROI roiFromFace(const Pellucor::FaceBoxAndLandmarks& face) {
  ROI roi{};
  roi.left = static_cast<int>(face.topLeft.x);
  roi.top = static_cast<int>(face.topLeft.y);
  roi.right = static_cast<int>(face.bottomRight.x);
  roi.bottom = static_cast<int>(face.bottomRight.y);
  return roi;
}

std::string chipAsBase64Jpeg(const FaceChip& chip) {
  // The chip stays in the SDK's RGB order; the encoder expects BGR.
  cv::Mat rgb(platform::kFaceChipSide, platform::kFaceChipSide, CV_8UC3,
              const_cast<unsigned char*>(chip.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", bgr, jpeg);
  return base64_encode(jpeg.data(), jpeg.size());
}

}  // namespace

YVEKController::YVEKController(const std::atomic<bool>& run) : Controller(run) {
  command = std::string("ip route get ") + kOutsideAddress + " | awk '{print $7}'";
  cameraId = exec(command.c_str());

  Pellucor::ConfigurationOptions options;
  options.smallestFaceHeight = config.smallestFaceHeight;
  options.faceDetectionMode = config.faceDetectionMode;
  options.faceDetectionFilter = config.faceDetectionFilter;
  sdk = std::make_unique<Pellucor::SDK>(options);

  canvasNumber = streamToCanvasNum(config.streamNumber);
  thermalReader =
      std::make_unique<ThermalReader>(logger, config.offsetTemperature, config.temperatureUnit, run);
  frameGrabber = std::make_unique<FrameGrabber>(logger, canvasNumber, corridor);
  overlay = std::make_unique<Overlay>(logger, canvasNumber, corridor);
  httpServer = std::make_unique<HttpServer>(dataStore);
}

// The camera part goes first, in reverse order of creation (member order), then the base.
YVEKController::~YVEKController() = default;

unsigned int YVEKController::streamToCanvasNum(int stream) { return platform::canvasForStreamNumber(stream); }

void YVEKController::resetAveragers() {
  tempMetrics->clear();
  maskAvg->clear();
  glassesAvg->clear();
}

void YVEKController::runEventLoop() {
  while (run.load()) runIteration();
  overlay->clearOverlay();
  overlay->updateOverlay();
  logger->info("Kill signal recieved");  // misspelt on purpose: the logged text stays as it is
}

void YVEKController::runIteration() {
  Timer timer(logger, false);
  dataStore.tick();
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

void YVEKController::sendPacket(const std::string& packet) { telemetryServer->sendData(packet); }

void YVEKController::screenFrame() {
  // The SDK reads this buffer in place: it must stay unchanged until the last SDK call.
  cv::Mat frame = frameGrabber->preprocessFrame();
  if (setFrame(frame) != Pellucor::ErrorCode::SUCCESS) {
    logger->warn("Unable to set the image");
    return;
  }

  Pellucor::FaceBoxAndLandmarks face;
  bool found = false;
  sdk->detectLargestFace(face, found);
  if (!found) {
    overlay->clearOverlay();
    overlay->updateOverlay();
    sendPacket(getNoFaceDetectedJson());
    resetAveragers();
    return;
  }

  Pellucor::MaskLabel maskLabel = Pellucor::MaskLabel::NO_MASK;
  float maskScore = 0.0f;
  if (classifyMask(face, maskLabel, maskScore) != Pellucor::ErrorCode::SUCCESS) {
    logger->warn("Unable to determine mask status");
    return;
  }
  const Pellucor::MaskLabel maskVote = maskAvg->getAvg(maskLabel);

  Pellucor::GlassesLabel glassesLabel = Pellucor::GlassesLabel::NO_GLASSES;
  if (classifyGlasses(face, glassesLabel) != Pellucor::ErrorCode::SUCCESS) {
    logger->warn("Unable to determine eyeglasses status");
    return;
  }
  const Pellucor::GlassesLabel glassesVote = glassesAvg->getAvg(glassesLabel);

  auto chip = std::make_shared<FaceChip>();  // value-initialised: zero-filled
  if (cutChip(face, *chip) != Pellucor::ErrorCode::SUCCESS) {
    logger->warn("Unable to extract aligned face");
    return;
  }
  const std::string chipText = chipAsBase64Jpeg(*chip);

  Pellucor::FaceBoxAndLandmarks displayFace;
  frameGrabber->scaleLandmarks(face, displayFace);
  frameGrabber->rotateLandmarks(displayFace);
  frameGrabber->translateLandmarks(displayFace);
  const ROI faceRegion = roiFromFace(displayFace);
  int thickness = 0;
  overlay->getSuggestedBboxThickness(thickness);

  if (config.livenessCheck) {
    ROI thermalFaceRegion{};
    frameGrabber->convertROItoThermalReference(faceRegion, thermalFaceRegion);
    // A face region wholly outside the thermal frame fails.
    const bool alive =
        frameGrabber->adjustROI(thermalFaceRegion) &&
        faceTemperatureIsLive(thermalReader->getAvgTempInRegion(thermalFaceRegion),
                              config.temperatureUnit == DbManager::TemperatureUnit::FAHRENHEIT);
    if (!alive) {
      sendPacket(getNoEyeductDetectedJson(faceRegion, chipText, maskVote, glassesVote, false));
      overlay->clearOverlay();
      overlay->updateOverlay();
      resetAveragers();
      return;
    }
  }

  dataStore.updateData(chip);

  float yaw = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
  if (estimateOrientation(face, yaw, pitch, roll) != Pellucor::ErrorCode::SUCCESS) {
    overlay->clearOverlay();
    overlay->drawRectangle(faceRegion, thickness, kColorRed);
    overlay->updateOverlay();
    sendPacket(getNoEyeductDetectedJson(faceRegion, chipText, maskVote, glassesVote, true));
    resetAveragers();
    return;
  }

  ROI eyeDuctRegion{};
  ROI thermalEyeDuctRegion{};
  const bool eyeDuctOnCanvas = frameGrabber->getEyeDuctROI(displayFace, yaw, eyeDuctRegion);
  const bool eyeDuctOnThermal =
      frameGrabber->convertROItoThermalReference(eyeDuctRegion, thermalEyeDuctRegion);
  overlay->clearOverlay();
  if (!(eyeDuctOnCanvas && eyeDuctOnThermal)) {
    resetAveragers();
    overlay->drawRectangle(faceRegion, thickness, kColorRed);
    sendPacket(getNoEyeductDetectedJson(faceRegion, chipText, maskVote, glassesVote, true));
    overlay->updateOverlay();
    return;
  }

  const float eyeDuctMax = thermalReader->getMaxTempInRegion(thermalEyeDuctRegion);
  TempMetrics::Metrics metrics{};
  tempMetrics->getMetrics(eyeDuctMax, metrics);

  const std::string text = temperatureText(config.displayText, metrics.average, thermalReader->getUnitStr());

  cv::Point lineOrigin(0, 0);
  overlay->getSuggestedTextOrigin(lineOrigin, 0);
  double textScale = 0.0;
  int textThickness = 0;
  overlay->getSuggestedTextSize(textScale, textThickness);

  overlay->drawRectangle(faceRegion, thickness, kColorBlue);
  overlay->drawRectangle(eyeDuctRegion, thickness, kColorGreen);
  if (config.drawTemperature) {
    overlay->drawText(text, lineOrigin, textScale, textThickness, config.displayTextColor);
  }
  if (config.drawMask) {
    cv::Point maskOrigin(0, 0);
    overlay->getSuggestedTextOrigin(maskOrigin, 1);
    if (maskVote == Pellucor::MaskLabel::MASK) {
      overlay->drawText("Mask", maskOrigin, textScale, textThickness, kColorGreen);
    } else {
      overlay->drawText("No Mask", maskOrigin, textScale, textThickness, kColorRed);
    }
  }

  sendPacket(getPacketJson(eyeDuctMax, metrics, faceRegion, eyeDuctRegion, chipText, maskVote, glassesVote));
  overlay->updateOverlay();
}
