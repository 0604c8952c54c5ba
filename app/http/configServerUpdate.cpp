#include "configServerUpdate.h"

#include "dbManager.h"
#include "settingsTable.h"

ConfigUpdateReply applyConfigUpdate(DbManager& dbManager,
                                    const std::multimap<std::string, std::string>& params) {
  // "at least on" is the reply clients know; the slip stays.
  if (params.empty()) return {400, "Error: Must provide at least on config parameter"};
  for (const auto& [name, value] : params) {
    const Setting* setting = findSetting(name);
    // corridor is refused like an unknown name: it follows the camera's own configuration.
    if (setting == nullptr || !setting->editable) {
      return {400, "Error: Unexpected body argument " + name};
    }
    if (const auto refusal = settingRefusal(name, value)) return {400, *refusal};
    if (!dbManager.updateValue(name, value)) return {500, setting->writeFailure};
  }
  return {200, "Success"};
}
