// Every setting of the screening program in one table: its key, its default text, which texts
// it takes and the HTTP API's replies about it, and how the start turns the stored text into
// its typed field. Adding or changing a setting touches this table only.
#ifndef PELLUCOR_APP_SETTINGS_TABLE_H_
#define PELLUCOR_APP_SETTINGS_TABLE_H_

#include <optional>
#include <string>
#include <vector>

#include "dbManager.h"

struct Setting {
  const char* key;
  const char* defaultText;
  // A client may change it over HTTP and restoring the defaults rewrites it. corridor is the
  // one that may not: it follows the camera's own configuration.
  bool editable;
  // What a writer from outside (the HTTP API, the store tool) may store beyond what the
  // start takes (readAtStart below, which every writer applies too); null where the start's
  // rule is the whole rule. The start reads older and foreign texts by their leading number;
  // writers store only texts that the start reads as what they say, so that a value
  // answered "Success" is the value used.
  bool (*writersAlsoNeed)(const std::string& value);
  // The "Error: ..." reply to a text that a writer may not store.
  std::string refusal;
  // The HTTP API's reply when the store refuses the write; null for a setting not editable.
  const char* writeFailure;
  // The start's conversion of a stored text, which every writer applies too: sets its
  // field of `config`, or gives the start-up's refusal text (which the store logs and
  // throws) and leaves the field as it is. Only the offset throws, std::stof's own
  // exceptions for a text without a number or beyond float range.
  std::optional<std::string> (*readAtStart)(const std::string& key, const std::string& text,
                                            DbManager::Config& config);
  // Where the start reads it: the store's log and its first refusal follow this order,
  // which is not the table's.
  int startOrder;
};

// In the order in which defaults are written and the stored settings are read for the JSON
// view: the editable ones, then corridor.
const std::vector<Setting>& settings();
const std::vector<const Setting*>& settingsInStartOrder();
// Null for a key that is not a setting.
const Setting* findSetting(const std::string& key);

// The text that refuses `value` for the setting `key` ("Error: ..."), or nothing when it may
// be stored; a key that is not a setting is not judged here.
std::optional<std::string> settingRefusal(const std::string& key, const std::string& value);

#endif  // PELLUCOR_APP_SETTINGS_TABLE_H_
