#include "dbManager.h"

#include <atomic>
#include <stdexcept>

#include <leveldb/options.h>
#include <leveldb/status.h>
#include <nlohmann/json.hpp>

#include "device_paths.h"
#include "logging.h"
#include "settingsTable.h"

namespace {

std::atomic<leveldb::Env*> fileSystem{nullptr};

// A name here that the table does not know is a slip made in one of the two places.
std::string settingDefault(const std::string& key) {
  const Setting* setting = findSetting(key);
  if (setting == nullptr) throw std::logic_error("no setting named " + key);
  return setting->defaultText;
}

}  // namespace

void DbManager::useFileSystem(leveldb::Env* env) { fileSystem.store(env); }

DbManager::DbManager(const std::shared_ptr<spdlog::logger>& logger)
    : dbPath(platform::configDir()),
      offsetTemperatureDefault(settingDefault(offsetTemperatureKey)),
      streamNumberDefault(settingDefault(streamNumberKey)),
      smallestFaceHeightDefault(settingDefault(smallestFaceHeightKey)),
      corridorDefault(settingDefault(corridorKey)),
      websocketPortDefault(settingDefault(websocketPortKey)),
      frameCountDefault(settingDefault(frameCountKey)),
      faceDetectionModeDefault(settingDefault(faceDetectionModeKey)),
      faceDetectionFilterDefault(settingDefault(faceDetectionFilterKey)),
      temperatureUnitDefault(settingDefault(temperatureUnitKey)),
      drawTemperatureDefault(settingDefault(drawTemperatureKey)),
      drawMaskDefault(settingDefault(drawMaskKey)),
      displayTextDefault(settingDefault(displayTextKey)),
      displayTextColorDefault(settingDefault(displayTextColorKey)),
      livenessCheckDefault(settingDefault(livenessCheckKey)),
      logger(logger) {
  if (!open().ok()) logAndThrow(logger, "Unable to open or create database");
}

leveldb::Status DbManager::open() {
  db.reset();
  leveldb::Options options;
  options.create_if_missing = true;
  if (leveldb::Env* env = fileSystem.load()) options.env = env;
  leveldb::DB* opened = nullptr;
  const leveldb::Status status = leveldb::DB::Open(options, dbPath, &opened);
  if (status.ok()) {
    db.reset(opened);
  } else {
    delete opened;
  }
  return status;
}

leveldb::Status DbManager::read(const std::string& key, std::string& value) {
  {
    std::shared_lock<std::shared_mutex> lock(storeMutex);
    if (db) return db->Get(leveldb::ReadOptions(), key, &value);
  }
  std::unique_lock<std::shared_mutex> lock(storeMutex);
  if (!db) {
    const leveldb::Status opened = open();
    if (!opened.ok()) return opened;
  }
  return db->Get(leveldb::ReadOptions(), key, &value);
}

leveldb::Status DbManager::write(const std::string& key, const std::string& value) {
  // Writes are serialised anyway inside leveldb; holding the store alone here also keeps a
  // second write from slipping in behind a torn record before the reopening.
  std::unique_lock<std::shared_mutex> lock(storeMutex);
  if (!db) {
    const leveldb::Status opened = open();
    if (!opened.ok()) {
      logger->error("Unable to reopen database: " + opened.ToString());
      return opened;
    }
  }
  const leveldb::Status status = db->Put(leveldb::WriteOptions(), key, value);
  if (!status.ok()) {
    // On a volume that is still full this fails too; the next read or write tries again.
    const leveldb::Status reopened = open();
    if (!reopened.ok()) logger->error("Unable to reopen database: " + reopened.ToString());
  }
  return status;
}

DbManager::~DbManager() = default;

void DbManager::initializeDefaults() {
  for (const Setting& setting : settings()) initializeDefault(setting.key, setting.defaultText);
}

void DbManager::initializeDefault(const std::string& key, const std::string& value) {
  std::string existing;
  // Any stored text is kept, even one getConfig will refuse; a read error other than a
  // missing record is left for getConfig to report.
  if (!read(key, existing).IsNotFound()) return;
  const leveldb::Status written = write(key, value);
  if (!written.ok()) logAndThrow(logger, "Unable to set default value: " + written.ToString());
}

bool DbManager::updateValue(const std::string& key, const std::string& value) {
  if (!write(key, value).ok()) {
    logger->error("Unable to update value for key: " + key);
    return false;
  }
  return true;
}

bool DbManager::getValue(const std::string& key, std::string& value) {
  if (!read(key, value).ok()) {
    logger->error("Unable to get value for key: " + key);
    return false;
  }
  return true;
}

bool DbManager::restoreDefaults() {
  // Every write is attempted even after a failure, so as much as possible is restored.
  bool ok = true;
  for (const Setting& setting : settings()) {
    if (setting.editable) ok &= updateValue(setting.key, setting.defaultText);
  }
  return ok;
}

void DbManager::readOrThrow(const std::string& key, std::string& value) {
  if (!getValue(key, value)) logAndThrow(logger, "Unable to get value for key: " + key);
}

void DbManager::getConfig(Config& config) {
  for (const Setting* setting : settingsInStartOrder()) {
    std::string text;
    readOrThrow(setting->key, text);
    if (const auto refusal = setting->readAtStart(setting->key, text, config)) {
      logAndThrow(logger, *refusal);
    }
  }
}

bool DbManager::getConfigJson(std::string& json) {
  nlohmann::json object = nlohmann::json::object();
  bool ok = true;
  // Every key is read even after a failure so the log names each missing one.
  for (const Setting& setting : settings()) {
    std::string value;
    ok &= getValue(setting.key, value);
    object[setting.key] = value;
  }
  json = renderJson(object);
  return ok;
}

std::string DbManager::getDefaultConfigJson() {
  nlohmann::json object = nlohmann::json::object();
  for (const Setting& setting : settings()) {
    if (setting.editable) object[setting.key] = setting.defaultText;
  }
  return renderJson(object);
}
