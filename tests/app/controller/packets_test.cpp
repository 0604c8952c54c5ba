/*
 * Pins the exact text the three telemetry packet builders produce and the form of the timestamps
 * put in them. Each builder takes a PacketSource, a timestamp string and, for face packets, the
 * boxes, chip text, labels and temperatures; the expected texts show members in sorted order with
 * four-space indentation. The cases fix how many members each kind of packet has, when
 * liveness_check_passed appears, how texts are escaped, that invalid UTF-8 throws and that
 * non-finite temperatures become null. The timestamp cases run under a fixture that pins TZ and
 * restores it afterwards.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "telemetryPackets.h"
#include "timestamp.h"

namespace {

// A fixed stamp keeps every packet text exact.
const std::string kStamp = "01-03-2021 00:00:00.000";

TEST(TelemetryPacketsTest, NoFacePacketText) {
  // The second member true gives temp_unit "F" (the full case with false gives "C"); the third
  // turns the liveness check on, which the no-face packet still leaves out.
  const PacketSource source{"", true, true};
  // Temperatures print as 0.0 and coordinates as integers, so the builder keeps floating and
  // integer types apart.
  EXPECT_EQ(buildNoFacePacket(source, kStamp),
            "{\n"
            "    \"average_temperature_measured\": 0.0,\n"
            "    \"camera_id\": \"\",\n"
            "    \"eyeduct_bounding_box\": {\n"
            "        \"bottom_right\": {\n"
            "            \"x\": 0,\n"
            "            \"y\": 0\n"
            "        },\n"
            "        \"top_left\": {\n"
            "            \"x\": 0,\n"
            "            \"y\": 0\n"
            "        }\n"
            "    },\n"
            "    \"eyeduct_visible\": false,\n"
            "    \"face_bounding_box\": {\n"
            "        \"bottom_right\": {\n"
            "            \"x\": 0,\n"
            "            \"y\": 0\n"
            "        },\n"
            "        \"top_left\": {\n"
            "            \"x\": 0,\n"
            "            \"y\": 0\n"
            "        }\n"
            "    },\n"
            "    \"face_detected\": false,\n"
            "    \"median_temperature_measured\": 0.0,\n"
            "    \"temp_unit\": \"F\",\n"
            "    \"temperature_measured\": 0.0,\n"
            "    \"timestamp\": \"01-03-2021 00:00:00.000\"\n"
            "}");
}

TEST(TelemetryPacketsTest, FullPacketText) {
  const PacketSource source{"cam-7", false, false};
  // The first metric is the average and the second the median, as the expected text shows.
  const TempMetrics::Metrics metrics{36.0f, 36.6f};
  const std::string text = buildFullPacket(source, kStamp, 36.5f, metrics, ROI{10, 20, 110, 140},
                                           ROI{-5, 30, 15, 42}, "QUJD", Pellucor::NO_MASK, Pellucor::GLASSES);
  // ROI{10, 20, 110, 140} gives top_left 10,20 and bottom_right 110,140, negative coordinates pass
  // through, and 36.6f prints as 36.599998474121094 because the float is widened to double, while
  // 36.0 and 36.5 are exact in float.
  EXPECT_EQ(text,
            "{\n"
            "    \"average_temperature_measured\": 36.0,\n"
            "    \"camera_id\": \"cam-7\",\n"
            "    \"eyeduct_bounding_box\": {\n"
            "        \"bottom_right\": {\n"
            "            \"x\": 15,\n"
            "            \"y\": 42\n"
            "        },\n"
            "        \"top_left\": {\n"
            "            \"x\": -5,\n"
            "            \"y\": 30\n"
            "        }\n"
            "    },\n"
            "    \"eyeduct_visible\": true,\n"
            "    \"eyeglasses_label\": \"glasses\",\n"
            "    \"face_bounding_box\": {\n"
            "        \"bottom_right\": {\n"
            "            \"x\": 110,\n"
            "            \"y\": 140\n"
            "        },\n"
            "        \"top_left\": {\n"
            "            \"x\": 10,\n"
            "            \"y\": 20\n"
            "        }\n"
            "    },\n"
            "    \"face_chip_aligned\": \"QUJD\",\n"
            "    \"face_detected\": true,\n"
            "    \"mask_label\": \"no_mask\",\n"
            "    \"median_temperature_measured\": 36.599998474121094,\n"
            "    \"temp_unit\": \"C\",\n"
            "    \"temperature_measured\": 36.5,\n"
            "    \"timestamp\": \"01-03-2021 00:00:00.000\"\n"
            "}");
}

TEST(TelemetryPacketsTest, MembersOfEachKind) {
  struct Case {
    const char* name;
    bool livenessCheck;
    int kind;  // 0 no face, 1 face without eye duct (liveness argument false), 2 full
    std::size_t members;
    const char* liveness;  // expected "liveness_check_passed", or nullptr when absent
  };
  // clang-format off
  const Case cases[] = {
      {"no face, check on", true, 0, 10, nullptr},
      {"no eye duct, check off", false, 1, 13, nullptr},
      {"no eye duct, check on", true, 1, 14, "false"},
      {"full, check off", false, 2, 13, nullptr},
      {"full, check on", true, 2, 14, "true"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // No-face packets have 10 members; face packets 13, plus liveness_check_passed only when the
    // check is on, whose value is the last argument for the no-eye-duct builder and true in the
    // full case here.
    const PacketSource source{"id", false, c.livenessCheck};
    std::string text;
    if (c.kind == 0) text = buildNoFacePacket(source, kStamp);
    if (c.kind == 1)
      text = buildNoEyeductPacket(source, kStamp, ROI{1, 2, 3, 4}, "chip", Pellucor::MASK,
                                  Pellucor::NO_GLASSES, false);
    if (c.kind == 2)
      text = buildFullPacket(source, kStamp, 37.0f, TempMetrics::Metrics{37.0f, 37.0f}, ROI{1, 2, 3, 4},
                             ROI{5, 6, 7, 8}, "chip", Pellucor::MASK, Pellucor::NO_GLASSES);
    const auto packet = nlohmann::json::parse(text);
    EXPECT_EQ(packet.size(), c.members) << c.name;
    if (c.liveness) {
      ASSERT_TRUE(packet.contains("liveness_check_passed")) << c.name;
      // Comparing dump() text requires a JSON boolean, not the string "true" or "false".
      EXPECT_EQ(packet["liveness_check_passed"].dump(), c.liveness) << c.name;
    } else {
      EXPECT_FALSE(packet.contains("liveness_check_passed")) << c.name;
    }
    if (c.kind == 1) {
      EXPECT_EQ(packet["face_detected"], true);
      EXPECT_EQ(packet["eyeduct_visible"], false);
      EXPECT_EQ(packet["temperature_measured"], 0.0);
      EXPECT_EQ(packet["mask_label"], "mask");
      EXPECT_EQ(packet["eyeglasses_label"], "no_glasses");
      // A no-eye-duct packet keeps the face box but zeroes the eye duct box and the temperature.
      EXPECT_EQ(packet["face_bounding_box"]["bottom_right"]["y"], 4);
      EXPECT_EQ(packet["eyeduct_bounding_box"]["bottom_right"]["y"], 0);
    }
  }
}

TEST(TelemetryPacketsTest, TextsAreEscapedAndMustBeUtf8) {
  const PacketSource quoted{"a\"b\\c\x01\tü", false, false};
  const std::string text = buildNoFacePacket(quoted, kStamp);
  EXPECT_NE(text.find("\"camera_id\": \"a\\\"b\\\\c\\u0001\\tü\""), std::string::npos) << text;

  const PacketSource broken{"cam\xff", false, false};
  // A stray 0xFF byte, or a truncated lead byte 0xC3 in the chip text, makes serialization throw
  // json::type_error.
  EXPECT_THROW(buildNoFacePacket(broken, kStamp), nlohmann::json::type_error);
  EXPECT_THROW(buildNoEyeductPacket(PacketSource{}, kStamp, ROI{}, "chip\xc3", Pellucor::MASK,
                                    Pellucor::GLASSES, true),
               nlohmann::json::type_error);
}

TEST(TelemetryPacketsTest, NonFiniteTemperaturesAreNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Infinity, NaN and minus infinity each come out as null, in all three temperature members.
  const auto packet =
      nlohmann::json::parse(buildFullPacket(PacketSource{}, kStamp, inf, TempMetrics::Metrics{nan, -inf},
                                            ROI{}, ROI{}, "", Pellucor::MASK, Pellucor::GLASSES));
  EXPECT_TRUE(packet["temperature_measured"].is_null());
  EXPECT_TRUE(packet["average_temperature_measured"].is_null());
  EXPECT_TRUE(packet["median_temperature_measured"].is_null());
}

class TimestampTest : public ::testing::Test {
 protected:
  // A fixed zone keeps local midnight where the cases expect it.
  void SetUp() override {
    // hadZone tells an unset TZ apart from a set one, so TearDown can unset it again.
    const char* zone = std::getenv("TZ");
    if (zone) savedZone = zone;
    hadZone = zone != nullptr;
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ before local time is formatted.
    tzset();
  }
  // Restoring TZ keeps the zone from leaking into later tests.
  void TearDown() override {
    if (hadZone) {
      setenv("TZ", savedZone.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string savedZone;
  bool hadZone = false;
};

TEST_F(TimestampTest, FormatsLocalTimeWithThreeDigitMilliseconds) {
  using std::chrono::milliseconds;
  // 1 March 2021 00:00:00 UTC.
  const std::chrono::system_clock::time_point midnight{std::chrono::seconds(1614556800)};
  EXPECT_EQ(formatTimestamp(midnight), "01-03-2021 00:00:00.000");
  EXPECT_EQ(formatTimestamp(midnight + milliseconds(7)), "01-03-2021 00:00:00.007");
  // 999 ms and 999 µs shows .999: sub-millisecond time is truncated, never rounded up into the
  // next second.
  EXPECT_EQ(formatTimestamp(midnight + milliseconds(999) + std::chrono::microseconds(999)),
            "01-03-2021 00:00:00.999");
  // 13 hours plus 61.25 s gives 13:01:01.250.
  EXPECT_EQ(formatTimestamp(midnight + std::chrono::hours(13) + milliseconds(61250)),
            "01-03-2021 13:01:01.250");

  // EST5 is five hours behind UTC with no daylight rule, so 00:00:00.040 UTC is 19:00:00.040 on 28
  // February.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(formatTimestamp(midnight + milliseconds(40)), "28-02-2021 19:00:00.040");
}

TEST_F(TimestampTest, CurrentTimestampHasTheFixedForm) {
  const std::string stamp = currentTimestamp();
  // The form "dd-mm-yyyy hh:mm:ss.mmm" is 23 characters, with dashes at 2 and 5, a space at 10 and
  // a dot at 19.
  ASSERT_EQ(stamp.size(), 23u) << stamp;
  for (std::size_t i : {2u, 5u}) EXPECT_EQ(stamp[i], '-');
  EXPECT_EQ(stamp[10], ' ');
  EXPECT_EQ(stamp[19], '.');
}

}  // namespace
