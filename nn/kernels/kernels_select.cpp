/*
 * Chooses the kernel dispatch table once per process and lets callers override it by name. On its
 * first call, isa() runs best(), which asks the CPU what it supports and caches the answer in a
 * function-local static. forceIsa() stores an override in an atomic pointer that isa() checks on
 * every call. A null or empty name clears the override, and an unknown or unsupported name leaves
 * it unchanged.
 */
#include <atomic>
#include <string>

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

std::atomic<const Isa*> forced{nullptr};

const Isa& best() {
#if defined(PELLUCOR_NN_X86_KERNELS)
  __builtin_cpu_init();
  // AVX-512F is tested first, so a CPU that has both instruction sets gets the sixteen-float
  // table.
  if (__builtin_cpu_supports("avx512f")) return avx512::table();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return avx2::table();
#endif
  return portable::table();
}

}  // namespace

const Isa& isa() {
  // The static is set once, even under concurrent first calls, and forceIsa never changes it, so
  // clearing an override returns to the detected table.
  static const Isa& chosen = best();
  const Isa* f = forced.load(std::memory_order_relaxed);
  return f ? *f : chosen;
}

bool forceIsa(const char* name) {
  const Isa* want = nullptr;
  const std::string n = name ? name : "";
  if (n == "portable") want = &portable::table();
#if defined(PELLUCOR_NN_X86_KERNELS)
  __builtin_cpu_init();
  if (n == "avx2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) want = &avx2::table();
  if (n == "avx512" && __builtin_cpu_supports("avx512f")) want = &avx512::table();
#endif
  // For example, "avx512" on a CPU without avx512f leaves want null and returns false, keeping any
  // earlier override. An empty or null name reaches the store with null.
  if (want == nullptr && !n.empty()) return false;
  forced.store(want, std::memory_order_relaxed);
  return true;
}

}  // namespace kernels
}  // namespace ncnn
