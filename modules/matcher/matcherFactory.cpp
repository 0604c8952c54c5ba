/*
 * Every call returns CppMatcher's instance and leaves the use of options and logger to
 * getInstance.
 */
#include "matcher/matcherFactory.h"

#include "matcher/cpp/cppmatcher.h"

namespace Pellucor {

Matcher* MatcherFactory::getMatcher(const ConfigurationOptions& options,
                                    const std::shared_ptr<spdlog::logger>& logger) {
  return CppMatcher::getInstance(options, logger);
}

}  // namespace Pellucor
