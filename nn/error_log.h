// One-line error reports of the runtime. Loading and inference failures are
// returned as non-zero codes; the line says what failed and where.

#ifndef PELLUCOR_NN_ERROR_LOG_H_
#define PELLUCOR_NN_ERROR_LOG_H_

namespace ncnn {

// printf-style; writes "nn: <message>\n" to stderr as one write.
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ncnn

#endif  // PELLUCOR_NN_ERROR_LOG_H_
