// The screening program's settings: fourteen text records in a leveldb directory, their
// defaults, the typed view used for one run, and the JSON views served over HTTP.
// Not the SDK's `Pellucor::DbManager` (modules/matcher/dbManager.h), which stores template collections.
#ifndef PELLUCOR_APP_DB_MANAGER_H_
#define PELLUCOR_APP_DB_MANAGER_H_

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include <leveldb/db.h>
#include <spdlog/logger.h>

#include "settingsRecord.h"

namespace leveldb {
class Env;
}

// Only one handle may be open on the directory at a time: leveldb locks it, and a second
// constructor fails. The handle is safe for concurrent use once constructed: reads share the
// database, while writes, and the reopening that follows a failed one, take it alone.
//
// A write that fails (a full volume, say) can leave a torn record at the end of leveldb's
// log, and recovery drops every record after a torn one: a later write appended behind it
// would be acknowledged and then lost at the next start. So the database is closed and
// opened again after every failed write, which recovers what came before the tear and starts
// a fresh log; until an open succeeds, every write fails.
class DbManager : public SettingsRecord {
 public:
  // Opens (creating when missing) the store in platform::configDir().
  explicit DbManager(const std::shared_ptr<spdlog::logger>& logger);
  ~DbManager();

  DbManager(const DbManager&) = delete;
  DbManager& operator=(const DbManager&) = delete;

  // The file system of the stores opened from now on; null gives leveldb's own. Tests hand
  // in one that refuses writes, which no real directory does on demand.
  static void useFileSystem(leveldb::Env* env);

  // Writes the default of every setting that has no record; throws when a write fails.
  void initializeDefaults();
  void initializeDefault(const std::string& key, const std::string& value);

  bool updateValue(const std::string& key, const std::string& value);
  bool getValue(const std::string& key, std::string& value);

  // Every setting but corridor, which belongs to the camera's own configuration.
  bool restoreDefaults();

  // Throws on the first setting that is missing or unusable; fields converted before it
  // keep their new values.
  void getConfig(Config& config);

  // `json` is always written; use it only when the result is true.
  bool getConfigJson(std::string& json);
  std::string getDefaultConfigJson();

 private:
  // The caller holds storeMutex exclusively. Empties `db` first: leveldb locks the directory.
  leveldb::Status open();
  leveldb::Status read(const std::string& key, std::string& value);
  leveldb::Status write(const std::string& key, const std::string& value);
  void readOrThrow(const std::string& key, std::string& value);

  // Mirrors of the settings table (settingsTable.h), which is what the store goes by: each
  // name must be one of its keys, and the defaults are filled from it.
  const std::string offsetTemperatureKey = "offset_temperature";
  const std::string streamNumberKey = "stream_number";
  const std::string smallestFaceHeightKey = "smallest_face_height";
  const std::string websocketPortKey = "websocket_port";
  const std::string frameCountKey = "frame_count";
  const std::string faceDetectionModeKey = "face_detection_mode";
  const std::string faceDetectionFilterKey = "face_detection_filter";
  const std::string temperatureUnitKey = "temperature_unit";
  const std::string drawTemperatureKey = "draw_temperature";
  const std::string drawMaskKey = "draw_mask";
  const std::string displayTextKey = "display_text";
  const std::string displayTextColorKey = "display_text_color";
  const std::string corridorKey = "corridor";
  const std::string livenessCheckKey = "liveness_check";

  // Empty while a reopening after a failed write has not succeeded yet.
  std::unique_ptr<leveldb::DB> db;
  const std::string dbPath;
  std::shared_mutex storeMutex;

  const std::string offsetTemperatureDefault;
  const std::string streamNumberDefault;
  const std::string smallestFaceHeightDefault;
  const std::string corridorDefault;
  const std::string websocketPortDefault;
  const std::string frameCountDefault;
  const std::string faceDetectionModeDefault;
  const std::string faceDetectionFilterDefault;
  const std::string temperatureUnitDefault;
  const std::string drawTemperatureDefault;
  const std::string drawMaskDefault;
  const std::string displayTextDefault;
  const std::string displayTextColorDefault;
  const std::string livenessCheckDefault;

  std::shared_ptr<spdlog::logger> logger;
};

#endif  // PELLUCOR_APP_DB_MANAGER_H_
