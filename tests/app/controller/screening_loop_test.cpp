// The screening loop's branches one iteration at a time, on the simulated camera inside this
// process: the SDK-side skips, the failed head orientation, the chip that reaches the packet
// and the HTTP server, and what the overlay shows of the mask vote and the draw switches.
// The controller below makes one SDK call fail on demand and records the packets as they
// leave; everything else is the real loop on the real SDK.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "glassesAvg.h"
#include "in_process_camera.h"
#include "maskAvg.h"
#include "person_scene.h"
#include "tempMetrics.h"
#include "yvekController.h"

namespace {

using nlohmann::json;

enum class Failing { nothing, setImage, mask, glasses, chip, orientation };

class SteppedController : public YVEKController {
 public:
  using YVEKController::YVEKController;

  void step() { runIteration(); }

  std::size_t maskLabels() const { return maskAvg->count(); }
  std::size_t glassesLabels() const { return glassesAvg->count(); }
  std::size_t readings() const { return tempMetrics->count(); }
  std::shared_ptr<FaceChip> latestChip() {
    std::shared_ptr<FaceChip> chip;
    dataStore.getData(chip);
    return chip;
  }

  Failing failing = Failing::nothing;
  // What the mask classifier answers instead of the network, when set.
  std::optional<Pellucor::MaskLabel> maskLabel;
  std::vector<json> packets;

 protected:
  Pellucor::ErrorCode setFrame(const cv::Mat& frame) override {
    if (failing == Failing::setImage) return Pellucor::IMAGE_READ_FAILED;
    return YVEKController::setFrame(frame);
  }
  Pellucor::ErrorCode classifyMask(const Pellucor::FaceBoxAndLandmarks& face, Pellucor::MaskLabel& label,
                                   float& score) override {
    if (failing == Failing::mask) return Pellucor::OPERATION_FAILED;
    const Pellucor::ErrorCode result = YVEKController::classifyMask(face, label, score);
    if (maskLabel) label = *maskLabel;
    return result;
  }
  Pellucor::ErrorCode classifyGlasses(const Pellucor::FaceBoxAndLandmarks& face,
                                      Pellucor::GlassesLabel& label) override {
    if (failing == Failing::glasses) return Pellucor::OPERATION_FAILED;
    return YVEKController::classifyGlasses(face, label);
  }
  Pellucor::ErrorCode cutChip(const Pellucor::FaceBoxAndLandmarks& face, FaceChip& chip) override {
    if (failing == Failing::chip) return Pellucor::OPERATION_FAILED;
    return YVEKController::cutChip(face, chip);
  }
  Pellucor::ErrorCode estimateOrientation(const Pellucor::FaceBoxAndLandmarks& face, float& yaw, float& pitch,
                                          float& roll) override {
    if (failing == Failing::orientation) return Pellucor::OPERATION_FAILED;
    return YVEKController::estimateOrientation(face, yaw, pitch, roll);
  }
  void sendPacket(const std::string& packet) override {
    packets.push_back(json::parse(packet));
    YVEKController::sendPacket(packet);
  }
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<unsigned char> base64Decode(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  unsigned int bits = 0;
  int held = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t value = alphabet.find(c);
    if (value == std::string::npos) return {};
    bits = (bits << 6) | static_cast<unsigned int>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<unsigned char>((bits >> held) & 0xFF));
    }
  }
  return bytes;
}

// The display canvas of the default stream number is shown on overlay stream 5.
cv::Mat shownOverlay(InProcessCamera& camera) {
  platform::SimDriver::ShownOverlay shown;
  if (!camera.driver().shownOverlay(5, &shown)) return cv::Mat();
  return shown.indices.clone();
}

int pixelsOf(const cv::Mat& indices, const cv::Rect& area, int colour) {
  return cv::countNonZero(indices(area & cv::Rect(0, 0, indices.cols, indices.rows)) == colour);
}

cv::Rect boxOf(const json& box) {
  return cv::Rect(
      cv::Point(box["top_left"]["x"].get<int>(), box["top_left"]["y"].get<int>()),
      cv::Point(box["bottom_right"]["x"].get<int>() + 1, box["bottom_right"]["y"].get<int>() + 1));
}

// One simulated camera for the whole program (repeats included): the overlay partition is
// mapped once per process, so every controller here must draw through the same driver.
InProcessCamera& sharedCamera() {
  static const std::unique_ptr<InProcessCamera> camera =
      std::make_unique<InProcessCamera>(personScene(100000), std::map<std::string, std::string>{}, 30);
  return *camera;
}

class ScreeningLoop : public ::testing::Test {
 protected:
  ScreeningLoop() : camera(&sharedCamera()) {}
  void TearDown() override { controller.reset(); }

  SteppedController& start(const std::map<std::string, std::string>& settings) {
    controller.reset();
    camera->storeSettings(settings);
    controller = std::make_unique<SteppedController>(run);
    return *controller;
  }
  std::size_t logged(const std::string& warning) const {
    return count(camera->applicationLog(), "[warning] " + warning);
  }

  InProcessCamera* camera;
  std::atomic<bool> run{true};
  std::unique_ptr<SteppedController> controller;
};

// Where the two text lines go on this canvas (baselines at y 80 and 150, scale 2), left of
// the face.
const cv::Rect kTemperatureLine(0, 20, 500, 75);
const cv::Rect kMaskLine(0, 100, 500, 70);

TEST_F(ScreeningLoop, SdkSkipsWarnSendNothingTouchNoOverlayAndKeepTheVotes) {
  SteppedController& controller = start({{"temperature_unit", "C"}, {"liveness_check", "true"}});
  controller.step();
  controller.step();
  ASSERT_EQ(controller.packets.size(), 2u);
  ASSERT_EQ(controller.packets.back()["eyeduct_visible"], true) << controller.packets.back().dump();
  ASSERT_EQ(controller.maskLabels(), 2u);

  const struct {
    Failing failing;
    const char* warning;
    std::size_t maskLabels, glassesLabels;  // after the skip
  } skips[] = {
      {Failing::setImage, "Unable to set the image", 2, 2},
      {Failing::mask, "Unable to determine mask status", 2, 2},
      // The mask label of the frame stays in its window; so do both after a failed chip.
      {Failing::glasses, "Unable to determine eyeglasses status", 3, 2},
      {Failing::chip, "Unable to extract aligned face", 4, 3},
  };
  for (const auto& skip : skips) {
    SCOPED_TRACE(skip.warning);
    const int pushes = camera->driver().insertCount();
    const std::size_t warnings = logged(skip.warning);
    controller.failing = skip.failing;
    controller.step();
    controller.failing = Failing::nothing;
    EXPECT_EQ(controller.packets.size(), 2u);
    EXPECT_EQ(camera->driver().insertCount(), pushes) << "the overlay was pushed";
    EXPECT_EQ(logged(skip.warning), warnings + 1);
    EXPECT_EQ(controller.maskLabels(), skip.maskLabels);
    EXPECT_EQ(controller.glassesLabels(), skip.glassesLabels);
    EXPECT_EQ(controller.readings(), 2u);
  }

  controller.step();
  ASSERT_EQ(controller.packets.size(), 3u);
  EXPECT_EQ(controller.packets.back()["eyeduct_visible"], true);
  EXPECT_EQ(controller.maskLabels(), 5u);
  EXPECT_EQ(controller.glassesLabels(), 4u);
  EXPECT_EQ(controller.readings(), 3u);

  // A failed head orientation: the chip is still handed over, the face box is drawn in red
  // alone and pushed, the packet has no eye duct, and the averagers start again.
  const std::shared_ptr<FaceChip> before = controller.latestChip();
  const int pushes = camera->driver().insertCount();
  controller.failing = Failing::orientation;
  controller.step();
  controller.failing = Failing::nothing;
  ASSERT_EQ(controller.packets.size(), 4u);
  const json& packet = controller.packets.back();
  EXPECT_EQ(packet["face_detected"], true);
  EXPECT_EQ(packet["eyeduct_visible"], false);
  EXPECT_EQ(packet["liveness_check_passed"], true);
  EXPECT_EQ(packet["temperature_measured"], 0);
  EXPECT_EQ(boxOf(packet["eyeduct_bounding_box"]).area(), 1);
  EXPECT_FALSE(packet["face_chip_aligned"].get<std::string>().empty());
  const std::shared_ptr<FaceChip> handedOver = controller.latestChip();
  ASSERT_TRUE(handedOver);
  EXPECT_NE(handedOver, before) << "no new chip reached the store";
  EXPECT_EQ(camera->driver().insertCount(), pushes + 1);
  const cv::Mat overlay = shownOverlay(*camera);
  ASSERT_FALSE(overlay.empty());
  const cv::Rect face = boxOf(packet["face_bounding_box"]);
  EXPECT_GT(pixelsOf(overlay, face + cv::Size(8, 8) - cv::Point(4, 4), 1), face.height) << "no red face box";
  EXPECT_EQ(cv::countNonZero(overlay), cv::countNonZero(overlay == 1)) << "more than the red box";
  EXPECT_EQ(controller.maskLabels(), 0u);
  EXPECT_EQ(controller.glassesLabels(), 0u);
  EXPECT_EQ(controller.readings(), 0u);

  // The next measurement starts the statistics afresh.
  controller.step();
  ASSERT_EQ(controller.packets.size(), 5u);
  const json& fresh = controller.packets.back();
  EXPECT_EQ(fresh["eyeduct_visible"], true);
  EXPECT_EQ(fresh["average_temperature_measured"], fresh["temperature_measured"]);
  EXPECT_EQ(controller.readings(), 1u);
}

// The JPEG of the packet and the chip of the HTTP server are the same face in the same
// colours: the store holds RGB, the encoder was given BGR.
TEST_F(ScreeningLoop, PacketChipIsTheHandedOverChipInItsColours) {
  SteppedController& controller = start({{"temperature_unit", "C"}});
  controller.step();
  ASSERT_EQ(controller.packets.size(), 1u);
  const std::vector<unsigned char> jpeg = base64Decode(controller.packets[0]["face_chip_aligned"]);
  ASSERT_FALSE(jpeg.empty());
  const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);  // BGR
  ASSERT_EQ(decoded.size(), cv::Size(112, 112));
  const std::shared_ptr<FaceChip> chip = controller.latestChip();
  ASSERT_TRUE(chip);
  const cv::Mat rgb(112, 112, CV_8UC3, chip->data());
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  const double same = cv::norm(decoded, bgr, cv::NORM_L1) / (112.0 * 112 * 3);
  const double swapped = cv::norm(decoded, rgb, cv::NORM_L1) / (112.0 * 112 * 3);
  EXPECT_LT(same, 4.0) << "the JPEG is not the chip";
  EXPECT_GT(swapped, 3 * same) << "red and blue are not told apart: " << swapped << " vs " << same;
}

TEST_F(ScreeningLoop, MaskVoteShowsMaskInGreenAndNoMaskInRed) {
  SteppedController& controller = start({{"temperature_unit", "C"}});
  controller.maskLabel = Pellucor::NO_MASK;
  controller.step();
  ASSERT_EQ(controller.packets.size(), 1u);
  EXPECT_EQ(controller.packets.back()["mask_label"], "no_mask");
  cv::Mat overlay = shownOverlay(*camera);
  EXPECT_GT(pixelsOf(overlay, kMaskLine, 1), 100) << "no red No Mask";
  EXPECT_EQ(pixelsOf(overlay, kMaskLine, 5), 0);
  const int noMaskWidth = cv::boundingRect(overlay(kMaskLine) == 1).width;
  // The temperature line in the configured colour (3).
  EXPECT_GT(pixelsOf(overlay, kTemperatureLine, 3), 100);

  controller.maskLabel = Pellucor::MASK;
  for (int i = 0; i < 2; ++i) controller.step();  // two MASK labels to one
  ASSERT_EQ(controller.packets.size(), 3u);
  EXPECT_EQ(controller.packets.back()["mask_label"], "mask");
  overlay = shownOverlay(*camera);
  EXPECT_GT(pixelsOf(overlay, kMaskLine, 5), 100) << "no green Mask";
  EXPECT_EQ(pixelsOf(overlay, kMaskLine, 1), 0);
  EXPECT_LT(cv::boundingRect(overlay(kMaskLine) == 5).width, noMaskWidth) << "Mask is the shorter text";
}

TEST_F(ScreeningLoop, DrawSwitchesOffLeaveOnlyTheBoxes) {
  SteppedController& controller =
      start({{"temperature_unit", "C"}, {"draw_temperature", "false"}, {"draw_mask", "false"}});
  controller.step();
  ASSERT_EQ(controller.packets.size(), 1u);
  const json& packet = controller.packets.back();
  ASSERT_EQ(packet["eyeduct_visible"], true);
  const cv::Mat overlay = shownOverlay(*camera);
  ASSERT_FALSE(overlay.empty());
  EXPECT_EQ(cv::countNonZero(overlay(kTemperatureLine | kMaskLine)), 0) << "text was drawn";
  const cv::Rect face = boxOf(packet["face_bounding_box"]);
  const cv::Rect around = face + cv::Size(8, 8) - cv::Point(4, 4);
  EXPECT_GT(pixelsOf(overlay, around, 2), face.height) << "no blue face box";
  EXPECT_GT(pixelsOf(overlay, around, 5), 0) << "no green eye-duct box";
  EXPECT_EQ(cv::countNonZero(overlay), pixelsOf(overlay, around, 2) + pixelsOf(overlay, around, 5))
      << "something beside the two boxes";
}

}  // namespace
