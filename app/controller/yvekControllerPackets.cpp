// The camera controller's three packet builders: its own values (camera id, unit, liveness
// switch) and a time stamp taken now, handed to the packet layouts.
#include "telemetryPackets.h"
#include "yvekController.h"

namespace {

// Rebuilt for each packet from the current camera id and config; any unit other than FAHRENHEIT
// counts as Celsius.
PacketSource packetSource(const std::string& cameraId, const DbManager::Config& config) {
  PacketSource source;
  source.cameraId = cameraId;
  source.fahrenheit = config.temperatureUnit == DbManager::TemperatureUnit::FAHRENHEIT;
  source.livenessCheck = config.livenessCheck;
  return source;
}

}  // namespace

std::string YVEKController::getNoFaceDetectedJson() {
  // getTimestamp runs when the packet is built, not when its frame was read.
  return buildNoFacePacket(packetSource(cameraId, config), getTimestamp());
}

std::string YVEKController::getNoEyeductDetectedJson(const ROI& face, const std::string& chipBase64,
                                                     const Pellucor::MaskLabel& mask,
                                                     const Pellucor::GlassesLabel& glasses,
                                                     bool livenessPassed) {
  // livenessPassed is passed through unchanged; the layout shows it only while the liveness switch
  // is on.
  return buildNoEyeductPacket(packetSource(cameraId, config), getTimestamp(), face, chipBase64, mask, glasses,
                              livenessPassed);
}

std::string YVEKController::getPacketJson(float eyeDuctMax, const TempMetrics::Metrics& metrics,
                                          const ROI& face, const ROI& eyeDuct, const std::string& chipBase64,
                                          const Pellucor::MaskLabel& mask,
                                          const Pellucor::GlassesLabel& glasses) {
  // The measured values go to the full layout unchanged; the layout sets the liveness member to
  // true whenever the switch is on.
  return buildFullPacket(packetSource(cameraId, config), getTimestamp(), eyeDuctMax, metrics, face, eyeDuct,
                         chipBase64, mask, glasses);
}
