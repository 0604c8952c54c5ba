// The inference thread count of every network of the SDK: the component's own ceiling,
// lowered to the hardware's thread count where the component consults it, and then to
// OMP_NUM_THREADS, which can only lower it further. One rule in one place, so that a setting
// acts alike on every network.
#ifndef PELLUCOR_UTIL_THREAD_COUNT_H_
#define PELLUCOR_UTIL_THREAD_COUNT_H_

namespace Pellucor {

// The face detector, the recognizer, the object detector and the body-pose estimator never
// take more threads than the machine has; the mask, glasses, blink and spoof networks keep
// their 4 on any machine.
enum class HardwareLimit { kApplies, kNone };

// `hardwareThreads` is the machine's count, consulted only where `limit` applies it (0 when
// the machine cannot tell: it then lowers nothing); `ompText` is the value of
// OMP_NUM_THREADS (null when unset). The text counts by its leading whole number, read as a
// text stream reads one (white space skipped, an optional sign and the digits after it
// taken, the rest ignored: " 2", "+2", "2x" and the list "2,1" are 2), and only when that
// number is greater than 0 and below the count reached so far; text without a number counts
// as 0.
unsigned int inferenceThreadCount(unsigned int ceiling, HardwareLimit limit, unsigned int hardwareThreads,
                                  const char* ompText);

// The same with the machine's thread count and the process environment.
unsigned int inferenceThreadCount(unsigned int ceiling, HardwareLimit limit = HardwareLimit::kApplies);

}  // namespace Pellucor

#endif  // PELLUCOR_UTIL_THREAD_COUNT_H_
