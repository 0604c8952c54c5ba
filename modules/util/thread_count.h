// The inference thread count of every network of the SDK: the component's own ceiling,
// lowered to the hardware's thread count and then to OMP_NUM_THREADS, which can only lower
// it further. One rule in one place, so that a setting acts alike on every network.
#ifndef PELLUCOR_UTIL_THREAD_COUNT_H_
#define PELLUCOR_UTIL_THREAD_COUNT_H_

namespace Pellucor {

// `ompText` is the value of OMP_NUM_THREADS (null when unset). It counts only when the
// whole text is a decimal number greater than 0 and below the count reached so far.
unsigned int inferenceThreadCount(unsigned int ceiling, unsigned int hardwareThreads, const char* ompText);

// The same with the machine's thread count and the process environment.
unsigned int inferenceThreadCount(unsigned int ceiling);

}  // namespace Pellucor

#endif  // PELLUCOR_UTIL_THREAD_COUNT_H_
