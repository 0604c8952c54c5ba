// The three kinds of telemetry packet that the screening loop sends for every frame it does
// not skip: no face, a face without a usable eye duct, and a full measurement. Each is one
// JSON object, members in byte order of their keys, indented by 4 spaces.
#ifndef PELLUCOR_APP_TELEMETRY_PACKETS_H_
#define PELLUCOR_APP_TELEMETRY_PACKETS_H_

#include <string>

#include "qz_sdk.h"
#include "roi.h"
#include "tempMetrics.h"

// What the packets take from the controller; fixed once the controller has started.
struct PacketSource {
  std::string cameraId;
  bool fahrenheit = false;     // the configured temperature unit is Fahrenheit
  bool livenessCheck = false;  // the `liveness_check` setting
};

// `timestamp` is the controller's time stamp taken when the packet is built. A temperature
// that is not a finite number is written as null. Every builder throws the JSON library's
// exception when a text is not valid UTF-8.
std::string buildNoFacePacket(const PacketSource& source, const std::string& timestamp);

// `livenessPassed` appears in the packet only while the liveness check is on.
std::string buildNoEyeductPacket(const PacketSource& source, const std::string& timestamp, const ROI& face,
                                 const std::string& chipBase64, const Pellucor::MaskLabel& mask,
                                 const Pellucor::GlassesLabel& glasses, bool livenessPassed);

std::string buildFullPacket(const PacketSource& source, const std::string& timestamp, float eyeDuctMax,
                            const TempMetrics::Metrics& metrics, const ROI& face, const ROI& eyeDuct,
                            const std::string& chipBase64, const Pellucor::MaskLabel& mask,
                            const Pellucor::GlassesLabel& glasses);

#endif  // PELLUCOR_APP_TELEMETRY_PACKETS_H_
