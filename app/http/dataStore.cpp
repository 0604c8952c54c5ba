#include "dataStore.h"

#include <utility>

void DataStore::tick() {
  // Lock-free on purpose: this runs once per frame on the screening loop. Only the
  // producer calls tick and updateData, so the counter never races a reset.
  ++framesSinceUpdate;
  if (framesSinceUpdate.load() > kStaleLimit) stale.store(true);
}

void DataStore::updateData(std::shared_ptr<FaceChip> chip) {
  std::lock_guard<std::mutex> lock(dataMutex);
  stale.store(false);
  framesSinceUpdate.store(0);
  // The previous chip is released here; a consumer still holding it keeps it alive.
  faceChip = std::move(chip);
}

bool DataStore::getData(std::shared_ptr<FaceChip>& chip) {
  std::lock_guard<std::mutex> lock(dataMutex);
  if (stale.load()) return false;
  chip = faceChip;
  return true;
}
