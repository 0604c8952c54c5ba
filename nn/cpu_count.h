// The number of CPUs this process may run on.

#ifndef PELLUCOR_NN_CPU_COUNT_H_
#define PELLUCOR_NN_CPU_COUNT_H_

namespace ncnn {

// CPUs in the affinity mask (a container or taskset may allow fewer than
// the machine has); at least 1. Read once.
int availableCpus();

}  // namespace ncnn

#endif  // PELLUCOR_NN_CPU_COUNT_H_
