// POST "/config": parameter order, stopping at the first refusal, query and form parameters,
// and the checks that keep the next start working.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <nlohmann/json.hpp>

#include "configServerUpdate.h"
#include "server_fixture.h"

namespace {

// Fixture for the HTTP cases; it adds only a read-back helper on top of the shared server fixture.
class ConfigPostTest : public ServerTest {
 protected:
  // Reads one setting back through GET /config rather than from the store, so it checks what a
  // client would see. Every value comes back as a JSON string (for example "false" or "6"), and
  // json::at throws if the key is absent, which fails the test.
  std::string stored(const std::string& key) {
    return nlohmann::json::parse(get("/config").body).at(key).get<std::string>();
  }
};

TEST_F(ConfigPostTest, PartsCasesOverHttp) {
  // The seeded values are the baseline the assertions below compare against: temperature_unit F,
  // corridor false and stream_number 6.
  seedStore();
  startServer();
  struct Case {
    std::string args;  // curl arguments after the URL's method
    int status;
    std::string body;
  };
  // `post` forces the method with -X; `form` needs none, because curl's --data already sends a
  // POST with a form-urlencoded body.
  const std::string post = "-X POST " + url("/config");
  const std::string form = url("/config") + " --data ";

  // A JSON body is not collected as parameters, so this request carries none and gets the
  // plain-text refusal.
  CurlReply reply = curl(post + " -H 'Content-Type: application/json' --data '{\"frame_count\": 3}'");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Error: Must provide at least on config parameter");
  EXPECT_EQ(reply.contentType, "text/plain");

  // corridor sorts before temperature_unit: nothing is written.
  reply = curl(form + "'temperature_unit=C&corridor=true'");
  // Parameters are handled in sorted name order, not the order sent. Here "corridor" is handled
  // first and refused, so the request stops before temperature_unit is written and the stored
  // values stay at their seeds.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Error: Unexpected body argument corridor");
  EXPECT_EQ(stored("temperature_unit"), "F");
  EXPECT_EQ(stored("corridor"), "false");

  // zoom sorts after: C is written first.
  reply = curl(form + "'zoom=2&temperature_unit=C'");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Error: Unexpected body argument zoom");
  // The write made before the refusal is kept, so a partly refused request can still change
  // settings.
  EXPECT_EQ(stored("temperature_unit"), "C");

  reply = curl(form + "'stream_number=2'");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Error: stream_number must be either 1, 3, or 6");
  // A refused value leaves the seeded 6 in place.
  EXPECT_EQ(stored("stream_number"), "6");

  // "%20" decodes to a single space, which has no integer reading; 0 and 9 fall just outside 1..8.
  for (const char* colour : {"0", "9", "red", "%20"}) {
    reply = curl(form + "'display_text_color=" + colour + "'");
    EXPECT_EQ(reply.status, 400) << colour;
    EXPECT_EQ(reply.body, "Error: Display text color must be between 1 and 8, inclusive");
  }
  EXPECT_EQ(curl(form + "'display_text_color=8'").body, "Success");
  EXPECT_EQ(stored("display_text_color"), "8");
  // By its integer reading, and written as sent.
  const std::pair<const char*, const char*> colours[] = {
      {"3abc", "3abc"}, {"3%0A", "3\n"}, {"%2B3", "+3"}, {"03", "03"}, {"%203", " 3"}};
  // Each value passes on its leading integer (3abc reads as 3, " 3" as 3) but is stored exactly as
  // decoded, prefix and suffix included.
  for (const auto& [sent, text] : colours) {
    reply = curl(form + "'display_text_color=" + sent + "'");
    EXPECT_EQ(reply.status, 200) << sent;
    EXPECT_EQ(reply.body, "Success") << sent;
    EXPECT_EQ(stored("display_text_color"), text);
  }

  // Offsets a calibration can need, in either unit.
  for (const char* offset : {"12.5", "-15"}) {
    // Fractional and negative offsets are both accepted and kept as the sent text.
    reply = curl(form + "'offset_temperature=" + offset + "'");
    EXPECT_EQ(reply.status, 200) << offset;
    EXPECT_EQ(stored("offset_temperature"), offset);
  }

  // A value is everything after the first '='; a second one is part of it, not the end of
  // another value that would replace it.
  for (const char* target : {"/config?temperature_unit=C=F", "/config?temperature_unit=F=C"}) {
    // Both orders are refused, because the value is "C=F" or "F=C" and neither is a valid unit.
    reply = curl("-X POST " + url(target));
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.body, "Error: temperature_unit must be either C or F") << target;
  }
  // The same rule holds for a form body; the stored unit stays at the C written earlier.
  reply = curl(form + "'temperature_unit=C=F'");
  EXPECT_EQ(reply.body, "Error: temperature_unit must be either C or F");
  EXPECT_EQ(stored("temperature_unit"), "C");
  // %3D decodes to '=' and the raw second '=' stays in the value, giving "a=b=c".
  reply = curl(form + "'display_text=a%3Db=c'");
  EXPECT_EQ(reply.body, "Success");
  EXPECT_EQ(stored("display_text"), "a=b=c");

  // Query first, then the form body: the body's value is written last.
  reply = curl("-X POST " + url("/config?display_text=FromQuery") + " --data 'display_text=FromBody'");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(stored("display_text"), "FromBody");

  // In a form body a '+' decodes to a space.
  EXPECT_EQ(curl(form + "'display_text=Body+temp'").status, 200);
  EXPECT_EQ(stored("display_text"), "Body temp");
  // --data '' makes an empty-bodied POST, so the parameters come only from the query. %2B and %26
  // decode to a literal '+' and '&' rather than acting as separators.
  EXPECT_EQ(curl("--data '' " + url("/config?display_text=%C2%B0C%2B%26")).status, 200);
  // The literal is split because a \x escape takes every following hex digit: written as one
  // piece, the 'C' would join the escape instead of staying a separate character.
  EXPECT_EQ(stored("display_text"),
            "\xC2\xB0"
            "C+&");

  // Several settings in one request, all accepted.
  reply = curl(form +
               "'draw_mask=false&liveness_check=true&face_detection_mode=robust"
               "&face_detection_filter=high_recall&websocket_port=9000&frame_count=5"
               "&offset_temperature=-1.25&smallest_face_height=-1'");
  // smallest_face_height=-1 is among the accepted values, so a negative height is allowed.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Success");
  EXPECT_EQ(stored("liveness_check"), "true");
  EXPECT_EQ(stored("websocket_port"), "9000");

  // A multipart body adds no parameter.
  reply = curl(post + " -F display_text=multi");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Error: Must provide at least on config parameter");
}

// Parameters as the library collects them: raw spaces and tabs around a pair, its name and
// its value are dropped, encoded ones kept; only a second '=' stays part of the value.
TEST_F(ConfigPostTest, ParametersAreTrimmedAsTheLibraryTrimsThem) {
  seedStore();
  startServer();
  const std::string form = url("/config") + " --data ";

  // The raw trailing space is dropped, so "C " is stored as the valid unit "C".
  CurlReply reply = curl(form + "'temperature_unit=C '");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored("temperature_unit"), "C");

  // The space after '&' is dropped from the start of the name, so " frame_count" still matches.
  reply = curl(form + "'temperature_unit=F& frame_count=5'");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored("temperature_unit"), "F");
  EXPECT_EQ(stored("frame_count"), "5");

  // Spaces and tabs around each name and value are stripped, but the double space inside the value
  // is kept.
  reply = curl(form + "' display_text \t=\t Body  temp \t&\tdraw_mask = false '");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored("display_text"), "Body  temp");
  EXPECT_EQ(stored("draw_mask"), "false");

  // Percent-encoded space and tab survive, since only raw whitespace is trimmed.
  reply = curl(form + "'display_text=%20padded%09'");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored("display_text"), " padded\t");

  // After trimming, the value is still "C=F", so it is refused and the F from the earlier request
  // remains.
  reply = curl(form + "' temperature_unit = C=F '");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Error: temperature_unit must be either C or F");
  EXPECT_EQ(stored("temperature_unit"), "F");

  // Empty pairs between the '&' separators are skipped rather than refused.
  reply = curl(form + "'&& & smallest_face_height=30&&'");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored("smallest_face_height"), "30");
}

TEST_F(ConfigPostTest, AcceptedValuesKeepTheNextStartWorking) {
  seedStore();
  startServer();
  const std::string form = url("/config") + " --data ";
  EXPECT_EQ(curl(form + "'frame_count=3&offset_temperature=0.5&display_text=Ok'").status, 200);
  // The server is torn down before a separate DbManager reads the store, as the next start would.
  server.reset();

  // A logger with a null sink keeps this read-back from producing output.
  auto quiet = std::make_shared<spdlog::logger>("check", std::make_shared<spdlog::sinks::null_sink_mt>());
  DbManager db(quiet);
  DbManager::Config config;
  // getConfig turns the stored strings into typed fields, so a value it could not convert would
  // surface here.
  db.getConfig(config);
  EXPECT_EQ(config.frameCount, 3);
  // 0.5 is exact in a float, so an exact equality check is sound.
  EXPECT_EQ(config.offsetTemperature, 0.5f);
  EXPECT_EQ(config.displayText, "Ok");
}

// No server is started here: the tests call applyConfigUpdate directly against a DbManager over
// the seeded store.
class ConfigCheckTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Seeding comes before the DbManager is built, so it opens an already populated store.
    seedStore();
    quiet = std::make_shared<spdlog::logger>("checks", std::make_shared<spdlog::sinks::null_sink_mt>());
    db = std::make_unique<DbManager>(quiet);
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the DbManager is released before the base
    // fixture's teardown.
    db.reset();
    ServerTest::TearDown();
  }
  std::shared_ptr<spdlog::logger> quiet;
  std::unique_ptr<DbManager> db;
};

// Every setting's check, straight on the handler's logic.
TEST_F(ConfigCheckTest, EachSettingRefusesWhatWouldBreakOrMisleadTheNextStart) {
  struct Case {
    std::string name;
    std::string value;
    int status;
    std::string body;
  };
  const std::string unitText = "Error: temperature_unit must be either C or F";
  const std::string portText = "Error: websocket_port must be a whole number from 1 to 65535";
  const std::string offsetText = "Error: offset_temperature must be a decimal number from -1000 to 1000";
  const std::string framesText = "Error: frame_count must be a whole number of at least 1";
  const std::string heightText = "Error: smallest_face_height must be a whole number";
  const std::string utf8Text = "Error: display_text must be valid UTF-8";
  const std::string colourText = "Error: Display text color must be between 1 and 8, inclusive";
  // Whole-number settings accept whatever has a leading integer reading in range, such as "12.0",
  // "3abc" or " 20", but refuse overflow like 99999999999 and refuse hex. Offsets are stricter:
  // plain decimal only, with no surrounding whitespace, no exponent, and nothing beyond ±1000.
  const std::vector<Case> cases = {
      {"temperature_unit", "C", 200, "Success"},
      {"temperature_unit", "F", 200, "Success"},
      {"temperature_unit", "c", 400, unitText},
      {"temperature_unit", "K", 400, unitText},
      {"temperature_unit", "C=F", 400, unitText},
      // Whole numbers: any text the start reads as the number it writes.
      {"websocket_port", "1", 200, "Success"},
      {"websocket_port", "65535", 200, "Success"},
      {"websocket_port", "80 ", 200, "Success"},
      {"websocket_port", " 8091", 200, "Success"},
      {"websocket_port", "08091", 200, "Success"},
      {"websocket_port", "8091\n", 200, "Success"},
      {"websocket_port", "0", 400, portText},
      {"websocket_port", "65536", 400, portText},
      {"websocket_port", "http", 400, portText},
      {"websocket_port", "", 400, portText},
      {"websocket_port", "8e3", 400, portText},
      {"websocket_port", "0x1F9B", 400, portText},
      {"frame_count", "1", 200, "Success"},
      {"frame_count", "+30", 200, "Success"},
      {"frame_count", " 20", 200, "Success"},
      {"frame_count", "03", 200, "Success"},
      {"frame_count", "3abc", 200, "Success"},
      {"frame_count", "12.0", 200, "Success"},
      {"frame_count", "0", 400, framesText},
      {"frame_count", "-2", 400, framesText},
      {"frame_count", "2.5", 400, framesText},
      {"frame_count", "3e2", 400, framesText},
      {"frame_count", "99999999999", 400, framesText},
      {"frame_count", "ten", 400, framesText},
      {"frame_count", "0x10", 400, framesText},
      {"smallest_face_height", "-1", 200, "Success"},
      {"smallest_face_height", "40", 200, "Success"},
      {"smallest_face_height", " 3", 200, "Success"},
      {"smallest_face_height", "4.5", 400, heightText},
      {"smallest_face_height", "", 400, heightText},
      {"smallest_face_height", "nan", 400, heightText},
      {"smallest_face_height", "2147483648", 400, heightText},
      // Offsets: decimal notation within 1000 degrees.
      {"offset_temperature", "-1.5", 200, "Success"},
      {"offset_temperature", "2", 200, "Success"},
      {"offset_temperature", "12.5", 200, "Success"},
      {"offset_temperature", "-15", 200, "Success"},
      {"offset_temperature", "+0.25", 200, "Success"},
      {"offset_temperature", ".5", 200, "Success"},
      {"offset_temperature", "1000", 200, "Success"},
      {"offset_temperature", "-1000.0", 200, "Success"},
      {"offset_temperature", "1000.01", 400, offsetText},
      {"offset_temperature", "-1001", 400, offsetText},
      {"offset_temperature", "1e6", 400, offsetText},
      {"offset_temperature", "1000000", 400, offsetText},
      {"offset_temperature", "0x1p-2", 400, offsetText},
      {"offset_temperature", "0x10", 400, offsetText},
      {"offset_temperature", " 1", 400, offsetText},
      {"offset_temperature", "1 ", 400, offsetText},
      {"offset_temperature", "1e2", 400, offsetText},
      {"offset_temperature", "3e38", 400, offsetText},
      {"offset_temperature", "1.2.3", 400, offsetText},
      {"offset_temperature", ".", 400, offsetText},
      {"offset_temperature", "abc", 400, offsetText},
      {"offset_temperature", "2abc", 400, offsetText},
      {"offset_temperature", "", 400, offsetText},
      {"offset_temperature", "inf", 400, offsetText},
      {"offset_temperature", "-infinity", 400, offsetText},
      {"offset_temperature", "nan", 400, offsetText},
      {"offset_temperature", "1e40", 400, offsetText},
      // Below float range: std::stof refuses it, so would the next start.
      {"offset_temperature", "0." + std::string(49, '0') + "1", 400, offsetText},
      {"stream_number", "1", 200, "Success"},
      {"stream_number", "3", 200, "Success"},
      {"stream_number", "6", 200, "Success"},
      {"stream_number", "06", 400, "Error: stream_number must be either 1, 3, or 6"},
      {"face_detection_mode", "robust", 200, "Success"},
      {"face_detection_mode", "Robust", 400, "Error: face_detection_mode must be either versatile or robust"},
      {"face_detection_filter", "unfiltered", 200, "Success"},
      {"face_detection_filter", "high recall", 400,
       "Error: face_detection_filter must be either balanced, high_recall, high_precision, or "
       "unfiltered"},
      {"display_text", "", 200, "Success"},
      {"display_text", "\xE2\x82\xAC 37\xC2\xB0", 200, "Success"},
      {"display_text", "\xF0\x9F\x98\x80", 200, "Success"},
      {"display_text", "bad\xFF", 400, utf8Text},
      {"display_text", "\xC0\xAF", 400, utf8Text},          // overlong
      {"display_text", "\xED\xA0\x80", 400, utf8Text},      // surrogate
      {"display_text", "\xF4\x90\x80\x80", 400, utf8Text},  // above U+10FFFF
      {"display_text", "cut\xE2\x82", 400, utf8Text},
      {"display_text_color", "1", 200, "Success"},
      {"display_text_color", "8", 200, "Success"},
      {"display_text_color", " 4", 200, "Success"},
      {"display_text_color", "3\n", 200, "Success"},
      {"display_text_color", "4.0", 200, "Success"},
      {"display_text_color", "3abc", 200, "Success"},
      {"display_text_color", "03", 200, "Success"},
      {"display_text_color", "0", 400, colourText},
      {"display_text_color", "9", 400, colourText},
      {"display_text_color", "-3", 400, colourText},
      {"display_text_color", "red", 400, colourText},
      {"display_text_color", "", 400, colourText},
      {"display_text_color", " ", 400, colourText},
      {"display_text_color", "99999999999", 400, colourText},
      {"draw_temperature", "false", 200, "Success"},
      {"draw_temperature", "no", 400, "Error: draw_temperature must be either true or false"},
      {"draw_mask", "TRUE", 400, "Error: draw_mask must be either true or false"},
      {"liveness_check", "true ", 400, "Error: liveness_check must be either true or false"},
      {"corridor", "true", 400, "Error: Unexpected body argument corridor"},
      {"Frame_count", "3", 400, "Error: Unexpected body argument Frame_count"},
  };
  // All cases share one store in table order, so a refused value must differ from anything an
  // earlier case wrote for the same key, or the "not written" check would misfire.
  for (const Case& c : cases) {
    const ConfigUpdateReply reply = applyConfigUpdate(*db, {{c.name, c.value}});
    EXPECT_EQ(reply.status, c.status) << c.name << " = \"" << c.value << '"';
    EXPECT_EQ(reply.body, c.body) << c.name << " = \"" << c.value << '"';
    std::string value;
    const bool present = db->getValue(c.name, value);
    // An accepted value is stored verbatim; for example "80 " keeps its trailing space.
    if (c.status == 200) {
      EXPECT_TRUE(present);
      EXPECT_EQ(value, c.value) << "written exactly as received";
    } else if (present) {
      EXPECT_NE(value, c.value) << "a refused value was written";
    }
  }
}

TEST_F(ConfigCheckTest, FirstRefusalStopsWithEarlierWritesKept) {
  // The pairs are applied in the given list order: the second display_text overwrites the first,
  // and the refused frame_count halts the update before stream_number.
  const ConfigUpdateReply reply = applyConfigUpdate(
      *db, {{"display_text", "A"}, {"display_text", "B"}, {"frame_count", "0"}, {"stream_number", "3"}});
  EXPECT_EQ(reply.status, 400);
  std::string value;
  ASSERT_TRUE(db->getValue("display_text", value));
  EXPECT_EQ(value, "B");
  ASSERT_TRUE(db->getValue("stream_number", value));
  // stream_number keeps its seeded 6 because processing stopped at frame_count.
  EXPECT_EQ(value, "6") << "nothing after the refusal is written";
  // An empty parameter list gets the same refusal text as a parameterless HTTP request.
  EXPECT_EQ(applyConfigUpdate(*db, {}).body, "Error: Must provide at least on config parameter");
}

}  // namespace
