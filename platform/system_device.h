// The device calls as the kernel answers them, for a build that runs on the camera.
#ifndef PELLUCOR_PLATFORM_SYSTEM_DEVICE_H_
#define PELLUCOR_PLATFORM_SYSTEM_DEVICE_H_

#include "device_calls.h"

namespace platform {

class SystemDevice : public DeviceCalls {
 public:
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, size_t length) override;
  int close(int fd) override;
  void sync() override;
  // Only a device build (PELLUCOR_DEVICE_BUILD) restarts the system; any other build refuses
  // with EPERM, so nothing run on a development machine can reboot it.
  int reboot(int how) override;
};

}  // namespace platform

#endif  // PELLUCOR_PLATFORM_SYSTEM_DEVICE_H_
