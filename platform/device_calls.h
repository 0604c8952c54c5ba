// The seam between the camera code and the camera itself: the video driver's file calls, and
// flushing and restarting the system. A device build talks to the kernel; everywhere else the
// simulated camera answers. Results and errno follow the system calls they stand for.
#ifndef PELLUCOR_PLATFORM_DEVICE_CALLS_H_
#define PELLUCOR_PLATFORM_DEVICE_CALLS_H_

#include <sys/types.h>

#include <cstddef>

namespace platform {

class DeviceCalls {
 public:
  virtual ~DeviceCalls() = default;

  virtual int open(const char* path, int flags) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* addr, size_t length) = 0;
  virtual int close(int fd) = 0;
  virtual void sync() = 0;
  // `how` as for reboot(2). On success a real device never returns.
  virtual int reboot(int how) = 0;
};

// The implementation in use by this process: the one installed with ScopedDevice, else the
// process default (the kernel in a device build, else the simulated driver configured from
// the environment; see platform/README.md).
DeviceCalls& device();

// Puts `calls` in place of the current implementation for the guard's lifetime.
class ScopedDevice {
 public:
  explicit ScopedDevice(DeviceCalls* calls);
  ~ScopedDevice();
  ScopedDevice(const ScopedDevice&) = delete;
  ScopedDevice& operator=(const ScopedDevice&) = delete;

 private:
  DeviceCalls* previous_;
};

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_DEVICE_CALLS_H_
