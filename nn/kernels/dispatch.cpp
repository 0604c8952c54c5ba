// The choice of kernel variant: the best the CPU runs, unless a test or a
// benchmark forces another.

#include <atomic>
#include <string>

#include "kernels/kernels.h"

namespace ncnn {
namespace kernels {

#if defined(PELLUCOR_NN_KERNELS_X86)
namespace avx512 {
const Isa& table();
}
namespace avx2 {
const Isa& table();
}
namespace sse2 {
const Isa& table();
}
#elif defined(PELLUCOR_NN_KERNELS_ARM)
namespace neon {
const Isa& table();
}
#else
namespace generic {
const Isa& table();
}
#endif

namespace {

struct Variant {
  const char* name;
  const Isa& (*table)();
  bool (*runs)();  // whether this CPU has the instructions
};

bool always() { return true; }
#if defined(PELLUCOR_NN_KERNELS_X86)
bool hasAvx512() { return __builtin_cpu_supports("avx512f"); }
bool hasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#endif

// Best first; the last one runs on every CPU of the target.
const Variant kVariants[] = {
#if defined(PELLUCOR_NN_KERNELS_X86)
    {"avx512", avx512::table, hasAvx512},
    {"avx2", avx2::table, hasAvx2},
    {"sse2", sse2::table, always},
#elif defined(PELLUCOR_NN_KERNELS_ARM)
    {"neon", neon::table, always},
#else
    {"generic", generic::table, always},
#endif
};

std::atomic<const Isa*> forced{nullptr};

const Isa& best() {
#if defined(PELLUCOR_NN_KERNELS_X86)
  __builtin_cpu_init();
#endif
  for (const Variant& v : kVariants)
    if (v.runs()) return v.table();
  return kVariants[sizeof kVariants / sizeof kVariants[0] - 1].table();
}

}  // namespace

const Isa& isa() {
  static const Isa& chosen = best();
  const Isa* f = forced.load(std::memory_order_relaxed);
  return f ? *f : chosen;
}

bool forceIsa(const char* name) {
  const std::string n = name ? name : "";
  const Isa* want = nullptr;
#if defined(PELLUCOR_NN_KERNELS_X86)
  __builtin_cpu_init();
#endif
  for (const Variant& v : kVariants)
    if (n == v.name && v.runs()) want = &v.table();
  if (want == nullptr && !n.empty()) return false;
  forced.store(want, std::memory_order_relaxed);
  return true;
}

}  // namespace kernels
}  // namespace ncnn
