#include "error_log.h"

#include <cstdarg>
#include <cstdio>

namespace ncnn {

void logError(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // One fprintf so that lines of concurrent extractors do not interleave.
  std::fprintf(stderr, "nn: %s\n", line);
}

}  // namespace ncnn
