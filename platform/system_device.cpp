/*
 * Each device call goes unchanged to the matching system call, so return values and errno come
 * straight from the kernel; only reboot depends on the build.
 */
#include "system_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifdef PELLUCOR_DEVICE_BUILD
#include <sys/reboot.h>
#endif

namespace platform {

int SystemDevice::open(const char* path, int flags) { return ::open(path, flags); }

int SystemDevice::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

void* SystemDevice::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}

int SystemDevice::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

int SystemDevice::close(int fd) { return ::close(fd); }

void SystemDevice::sync() { ::sync(); }

int SystemDevice::reboot(int how) {
#ifdef PELLUCOR_DEVICE_BUILD
  return ::reboot(how);
#else
  // Setting errno to EPERM and returning -1 makes the refusal look like a failed system call, so
  // callers handle it through their ordinary error path.
  std::fprintf(stderr, "reboot(0x%x) refused: not a device build\n", static_cast<unsigned>(how));
  errno = EPERM;
  return -1;
#endif
}

}  // namespace platform
