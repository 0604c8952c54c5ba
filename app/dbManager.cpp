#include "dbManager.h"

#include <atomic>
#include <sstream>
#include <stdexcept>

#include <leveldb/options.h>
#include <leveldb/status.h>
#include <nlohmann/json.hpp>

#include "device_paths.h"

namespace {

// Both JSON views: members sorted by name, 4-space indent, no trailing newline. Stored texts
// are kept exactly as sent, so invalid UTF-8 is replaced here rather than thrown.
std::string renderJson(const nlohmann::json& object) {
  return object.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::atomic<leveldb::Env*> fileSystem{nullptr};

}  // namespace

void DbManager::useFileSystem(leveldb::Env* env) { fileSystem.store(env); }

DbManager::DbManager(const std::shared_ptr<spdlog::logger>& logger)
    : dbPath(platform::configDir()), logger(logger) {
  if (!open().ok()) fail("Unable to open or create database");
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

void DbManager::fail(const std::string& message) {
  logger->error(message);
  throw std::runtime_error(message);
}

std::vector<std::pair<const std::string*, const std::string*>> DbManager::editableDefaults()
    const {
  return {{&offsetTemperatureKey, &offsetTemperatureDefault},
          {&streamNumberKey, &streamNumberDefault},
          {&smallestFaceHeightKey, &smallestFaceHeightDefault},
          {&websocketPortKey, &websocketPortDefault},
          {&frameCountKey, &frameCountDefault},
          {&faceDetectionModeKey, &faceDetectionModeDefault},
          {&faceDetectionFilterKey, &faceDetectionFilterDefault},
          {&temperatureUnitKey, &temperatureUnitDefault},
          {&drawTemperatureKey, &drawTemperatureDefault},
          {&displayTextKey, &displayTextDefault},
          {&displayTextColorKey, &displayTextColorDefault},
          {&drawMaskKey, &drawMaskDefault},
          {&livenessCheckKey, &livenessCheckDefault}};
}

void DbManager::initializeDefaults() {
  for (const auto& setting : editableDefaults()) initializeDefault(*setting.first, *setting.second);
  initializeDefault(corridorKey, corridorDefault);
}

void DbManager::initializeDefault(const std::string& key, const std::string& value) {
  std::string existing;
  // Any stored text is kept, even one getConfig will refuse; a read error other than a
  // missing record is left for getConfig to report.
  if (!read(key, existing).IsNotFound()) return;
  const leveldb::Status written = write(key, value);
  if (!written.ok()) fail("Unable to set default value: " + written.ToString());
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
  for (const auto& setting : editableDefaults()) ok &= updateValue(*setting.first, *setting.second);
  return ok;
}

void DbManager::readOrThrow(const std::string& key, std::string& value) {
  if (!getValue(key, value)) fail("Unable to get value for key: " + key);
}

// Stream extraction: leading white space, sign and digits, the rest ignored; a text that
// does not start with a number reads 0 and one beyond int saturates at the bound. A text
// with nothing but white space leaves the stream nothing to read, so it is refused instead
// of yielding an indeterminate value.
int DbManager::readInteger(const std::string& key) {
  std::string text;
  readOrThrow(key, text);
  std::istringstream stream(text);
  stream >> std::ws;
  if (stream.eof()) fail(key + " must be a whole number");
  int value = 0;
  stream >> value;
  return value;
}

template <typename T>
T DbManager::readChoice(const std::string& key,
                        std::initializer_list<std::pair<const char*, T>> choices) {
  std::string text;
  readOrThrow(key, text);
  for (const auto& choice : choices) {
    if (text == choice.first) return choice.second;
  }
  fail("Unsupported " + key + " configuration option: " + text);
}

bool DbManager::readSwitch(const std::string& key) {
  return readChoice<bool>(key, {{"true", true}, {"false", false}});
}

void DbManager::getConfig(Config& config) {
  std::string text;

  readOrThrow(offsetTemperatureKey, text);
  config.offsetTemperature = std::stof(text);

  config.streamNumber = readInteger(streamNumberKey);
  config.smallestFaceHeight = readInteger(smallestFaceHeightKey);
  config.websocketPort = readInteger(websocketPortKey);
  config.frameCount = readInteger(frameCountKey);
  // The temperature averager needs room for at least one reading.
  if (config.frameCount < 1) fail(frameCountKey + " must be at least 1");

  config.faceDetectionMode = readChoice<Pellucor::FaceDetectionMode>(
      faceDetectionModeKey, {{"robust", Pellucor::ROBUST}, {"versatile", Pellucor::VERSATILE}});
  config.faceDetectionFilter = readChoice<Pellucor::FaceDetectionFilter>(
      faceDetectionFilterKey, {{"balanced", Pellucor::BALANCED},
                               {"high_recall", Pellucor::HIGH_RECALL},
                               {"high_precision", Pellucor::HIGH_PRECISION},
                               {"unfiltered", Pellucor::UNFILTERED}});
  config.temperatureUnit =
      readChoice<TemperatureUnit>(temperatureUnitKey, {{"C", CELSIUS}, {"F", FAHRENHEIT}});

  config.drawTemperature = readSwitch(drawTemperatureKey);
  config.drawMask = readSwitch(drawMaskKey);
  config.corridor = readSwitch(corridorKey);

  readOrThrow(displayTextKey, text);
  config.displayText = text;

  config.displayTextColor = readInteger(displayTextColorKey);
  if (config.displayTextColor < 1 || config.displayTextColor > 8) {
    fail(displayTextColorKey + " must be between 1 and 8 inclusive");
  }

  config.livenessCheck = readSwitch(livenessCheckKey);
}

bool DbManager::getConfigJson(std::string& json) {
  nlohmann::json object = nlohmann::json::object();
  bool ok = true;
  // Every key is read even after a failure so the log names each missing one.
  std::vector<const std::string*> keys;
  for (const auto& setting : editableDefaults()) keys.push_back(setting.first);
  keys.push_back(&corridorKey);
  for (const std::string* key : keys) {
    std::string value;
    ok &= getValue(*key, value);
    object[*key] = value;
  }
  json = renderJson(object);
  return ok;
}

std::string DbManager::getDefaultConfigJson() {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& setting : editableDefaults()) object[*setting.first] = *setting.second;
  return renderJson(object);
}
