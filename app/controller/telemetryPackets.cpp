/*
 * Builds the three telemetry packet texts as nlohmann::json objects. basePacket fills the members
 * every packet has, with false, zero temperatures and placeholder boxes. addFace and the builders
 * then overwrite the members their outcome knows. The liveness member is added only when the
 * source's liveness switch is on. text() turns the finished object into the sent string. Its
 * strict error handler makes any builder throw when a string member is not valid UTF-8. Keys come
 * out sorted because the library's default object keeps them in key order.
 */
#include "telemetryPackets.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json corner(int x, int y) { return json{{"x", x}, {"y", y}}; }

// The top-left corner is (left, top) and the bottom-right corner is (right, bottom); basePacket
// uses box(ROI{}) as the placeholder for both boxes.
json box(const ROI& region) {
  return json{{"top_left", corner(region.left, region.top)},
              {"bottom_right", corner(region.right, region.bottom)}};
}

// Widened to double on purpose: the packet carries the float's exact value, so 36.6f reads
// 36.599998474121094. The library writes non-finite numbers as null.
json temperature(float value) { return json(static_cast<double>(value)); }

// The members every packet has; the measurement members start out as "nothing measured".
json basePacket(const PacketSource& source, const std::string& timestamp, bool faceDetected) {
  // Starting from json::object() makes the packet an object before the first member is set.
  json packet = json::object();
  packet["timestamp"] = timestamp;
  // Only the fahrenheit flag picks the letter: false gives "C".
  packet["temp_unit"] = source.fahrenheit ? "F" : "C";
  packet["camera_id"] = source.cameraId;
  packet["face_detected"] = faceDetected;
  packet["eyeduct_visible"] = false;
  // The placeholders are real numbers (0.0), not null, so a packet without a measurement still has
  // numeric temperature members.
  packet["temperature_measured"] = temperature(0.0f);
  packet["average_temperature_measured"] = temperature(0.0f);
  packet["median_temperature_measured"] = temperature(0.0f);
  packet["face_bounding_box"] = box(ROI{});
  packet["eyeduct_bounding_box"] = box(ROI{});
  return packet;
}

// Overwrites the face box placeholder and adds the mask, glasses and chip members, which a no-face
// packet never has.
void addFace(json& packet, const ROI& face, const std::string& chipBase64, Pellucor::MaskLabel mask,
             Pellucor::GlassesLabel glasses) {
  packet["face_bounding_box"] = box(face);
  // Only MASK gives "mask"; every other label value, not only NO_MASK, gives "no_mask".
  packet["mask_label"] = mask == Pellucor::MASK ? "mask" : "no_mask";
  packet["eyeglasses_label"] = glasses == Pellucor::GLASSES ? "glasses" : "no_glasses";
  packet["face_chip_aligned"] = chipBase64;
}

// Indents by 4 spaces and leaves ensure_ascii off, so UTF-8 text is copied unescaped; the strict
// handler throws rather than replacing invalid bytes.
std::string text(const json& packet) { return packet.dump(4, ' ', false, json::error_handler_t::strict); }

}  // namespace

std::string buildNoFacePacket(const PacketSource& source, const std::string& timestamp) {
  // The base members alone, with face_detected false.
  return text(basePacket(source, timestamp, false));
}

std::string buildNoEyeductPacket(const PacketSource& source, const std::string& timestamp, const ROI& face,
                                 const std::string& chipBase64, const Pellucor::MaskLabel& mask,
                                 const Pellucor::GlassesLabel& glasses, bool livenessPassed) {
  json packet = basePacket(source, timestamp, true);
  addFace(packet, face, chipBase64, mask, glasses);
  // The member is left out entirely, not written as false, while the liveness check is off.
  if (source.livenessCheck) packet["liveness_check_passed"] = livenessPassed;
  return text(packet);
}

std::string buildFullPacket(const PacketSource& source, const std::string& timestamp, float eyeDuctMax,
                            const TempMetrics::Metrics& metrics, const ROI& face, const ROI& eyeDuct,
                            const std::string& chipBase64, const Pellucor::MaskLabel& mask,
                            const Pellucor::GlassesLabel& glasses) {
  json packet = basePacket(source, timestamp, true);
  addFace(packet, face, chipBase64, mask, glasses);
  // The full packet overwrites the eye-duct flag, the three temperatures and the eye-duct box that
  // basePacket set to "nothing measured".
  packet["eyeduct_visible"] = true;
  packet["temperature_measured"] = temperature(eyeDuctMax);
  packet["average_temperature_measured"] = temperature(metrics.average);
  packet["median_temperature_measured"] = temperature(metrics.median);
  packet["eyeduct_bounding_box"] = box(eyeDuct);
  // Always true here: the controller reaches a full measurement only after the liveness check has
  // passed or been skipped.
  if (source.livenessCheck) packet["liveness_check_passed"] = true;
  return text(packet);
}
