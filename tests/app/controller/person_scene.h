// A scene of one person whose eye corner reads 36.6 C, the picture shown for `durationMs`.
// Picture paths come from PELLUCOR_TESTDATA_DIR, which the including test defines.
#ifndef PELLUCOR_TESTS_APP_CONTROLLER_PERSON_SCENE_H_
#define PELLUCOR_TESTS_APP_CONTROLLER_PERSON_SCENE_H_

#include <string>

#include <nlohmann/json.hpp>

inline std::string personScene(int durationMs) {
  using nlohmann::json;
  const std::string images = std::string(PELLUCOR_TESTDATA_DIR) + "/images/";
  json face = {{"box", {156.4, 129, 324, 327.4}},
               {"landmarks5", {{209.3, 197.1}, {286.9, 197.3}}},
               {"skin_temperature", 33.5},
               {"eye_corner_temperature", 36.6}};
  json item = {{"image", images + "cc0face_001.jpg"},
               {"duration", durationMs},
               {"placement", {{"x", 540}, {"y", 120}, {"width", 900}, {"height", 900}}},
               {"faces", {face}}};
  return json({{"items", {item}}}).dump();
}

#endif  // PELLUCOR_TESTS_APP_CONTROLLER_PERSON_SCENE_H_
