/*
 * Applies a client's setting changes to the store, one name and value at a time, and chooses the
 * status and text of the reply. Each pair must name a setting in the fixed table and pass
 * settingRefusal before it is written. The first failure ends the request: 400 for an unknown name
 * or a refused value, 500 for a write the store rejects. Pairs handled before the failing one stay
 * written.
 */
#include "configServerUpdate.h"

#include <vector>

#include "dbManager.h"
#include "settingChecks.h"

namespace {

// writeFailure is the 500 reply text for that setting.
struct SettingRule {
  const char* name;
  const char* writeFailure;
};

// The settings a client may change, with the reply to a write the store refuses.
const std::vector<SettingRule>& rules() {
  // Built once, on the first call; findRule hands out pointers into it that stay valid for the
  // program's life.
  static const std::vector<SettingRule> table = {
      {"temperature_unit", "Error: Unable to update temperature units"},
      {"websocket_port", "Error: Unable to update websocket port"},
      {"offset_temperature", "Error: Unable to update offset temperature"},
      {"frame_count", "Error: Unable to update frame count"},
      {"stream_number", "Error: Unable to update stream number"},
      {"face_detection_mode", "Error: Unable to update face detection mode"},
      {"face_detection_filter", "Error: Unable to update face detection filter"},
      {"smallest_face_height", "Error: Unable to update smallest face height"},
      {"display_text", "Error: Unable to update display text"},
      {"display_text_color", "Error: Unable to update display text color"},
      {"draw_temperature", "Error: Unable to update draw_temperature"},
      {"draw_mask", "Error: Unable to update draw_mask value"},
      {"liveness_check", "Error: Unable to update liveness_check"},
  };
  return table;
}

// Exact, case-sensitive match; null for a name not in the table.
const SettingRule* findRule(const std::string& name) {
  for (const SettingRule& rule : rules()) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

}  // namespace

ConfigUpdateReply applyConfigUpdate(DbManager& dbManager,
                                    const std::multimap<std::string, std::string>& params) {
  if (params.empty()) return {400, "Error: Must provide at least on config parameter"};
  // The multimap yields names in sorted order and repeated names in insertion order, so the last
  // value given for a repeated name is the one left stored.
  for (const auto& [name, value] : params) {
    const SettingRule* rule = findRule(name);
    // corridor is deliberately absent: it follows the camera's own configuration.
    if (rule == nullptr) return {400, "Error: Unexpected body argument " + name};
    if (const auto refusal = settingRefusal(name, value)) return {400, *refusal};
    if (!dbManager.updateValue(name, value)) return {500, rule->writeFailure};
  }
  return {200, "Success"};
}
