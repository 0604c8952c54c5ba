// Hands every SDK instance of the process the same matcher.
#ifndef PELLUCOR_MATCHER_MATCHERFACTORY_H_
#define PELLUCOR_MATCHER_MATCHERFACTORY_H_

#include <memory>

#include <spdlog/logger.h>

#include "matcher/matcher.h"
#include "qz_sdk_types.h"

namespace Pellucor {

class MatcherFactory {
 public:
  // The process-wide matcher, made from the first caller's options and logger.
  static Matcher* getMatcher(const ConfigurationOptions& options,
                             const std::shared_ptr<spdlog::logger>& logger);
};

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_MATCHERFACTORY_H_
