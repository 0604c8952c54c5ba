/*
 * Formats a layer's error message, logs it with the layer's name and type, and reports failure as
 * -1.
 */
#include "layer.h"

#include <cstdarg>
#include <cstdio>

#include "error_log.h"

namespace ncnn {

int Layer::fail(const char* format, ...) const {
  char message[400];
  va_list args;
  va_start(args, format);
  // Messages longer than 399 characters are cut off.
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  logError("layer %s (%s): %s", name.c_str(), type.c_str(), message);
  return -1;
}

}  // namespace ncnn
