// The checks a setting's text must pass before it is stored, so that the next start can use
// it; shared by every writer that takes texts from outside (the HTTP API, the store tool).
#ifndef PELLUCOR_APP_SETTING_CHECKS_H_
#define PELLUCOR_APP_SETTING_CHECKS_H_

#include <optional>
#include <string>

// The text that refuses `value` for the setting `key` ("Error: ..."), or nothing when it may
// be stored; a key that is not a setting is not judged here.
std::optional<std::string> settingRefusal(const std::string& key, const std::string& value);

#endif  // PELLUCOR_APP_SETTING_CHECKS_H_
