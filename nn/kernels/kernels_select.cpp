#include <atomic>

#include "kernels/kernels.h"

namespace ncnn {
namespace kernels {

namespace portable {
const Isa& table();
}
#if defined(PELLUCOR_NN_X86_KERNELS)
namespace avx2 {
const Isa& table();
}
namespace avx512 {
const Isa& table();
}
#endif

namespace {

std::atomic<bool> force_portable{false};

const Isa& best() {
#if defined(PELLUCOR_NN_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return avx512::table();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2::table();
#endif
  return portable::table();
}

}  // namespace

const Isa& isa() {
  static const Isa& chosen = best();
  return force_portable.load(std::memory_order_relaxed) ? portable::table() : chosen;
}

void forcePortableIsa(bool on) { force_portable.store(on, std::memory_order_relaxed); }

}  // namespace kernels
}  // namespace ncnn
