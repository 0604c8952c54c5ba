// Test-only view of an SDK instance's private state, for checks on its component slots.
//
// The facade is standard-layout and its one member is the owning pointer to its Impl, so
// the instance and that member share one address.
#ifndef PELLUCOR_TESTS_SUPPORT_SDK_IMPL_VIEW_H_
#define PELLUCOR_TESTS_SUPPORT_SDK_IMPL_VIEW_H_

#include <memory>
#include <type_traits>

#include "facade/sdk_impl.h"
#include "qz_sdk.h"

inline Pellucor::SDK::Impl& implOf(Pellucor::SDK& sdk) {
  using Owner = std::unique_ptr<Pellucor::SDK::Impl>;
  static_assert(std::is_standard_layout<Pellucor::SDK>::value, "the facade must stay standard-layout");
  static_assert(sizeof(Pellucor::SDK) == sizeof(Owner), "the facade must hold only its Impl pointer");
  return **reinterpret_cast<Owner*>(&sdk);
}

#endif  // PELLUCOR_TESTS_SUPPORT_SDK_IMPL_VIEW_H_
