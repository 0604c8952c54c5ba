#include "device_calls.h"

#include <atomic>

#ifdef PELLUCOR_DEVICE_BUILD
#include "system_device.h"
#else
#include "sim_driver.h"
#endif

namespace platform {
namespace {

std::atomic<DeviceCalls*> installed{nullptr};

DeviceCalls& processDefault() {
#ifdef PELLUCOR_DEVICE_BUILD
  static SystemDevice calls;
  return calls;
#else
  // Never destroyed: the overlay mapping of the process outlives every other object.
  static SimDriver* calls = SimDriver::fromEnvironment().release();
  return *calls;
#endif
}

}  // namespace

DeviceCalls& device() {
  DeviceCalls* calls = installed.load();
  return calls != nullptr ? *calls : processDefault();
}

ScopedDevice::ScopedDevice(DeviceCalls* calls) : previous_(installed.exchange(calls)) {}

ScopedDevice::~ScopedDevice() { installed.store(previous_); }

}  // namespace platform
