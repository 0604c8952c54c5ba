// The face-analysis SDK's public header.
#ifndef PELLUCOR_QZ_SDK_H_
#define PELLUCOR_QZ_SDK_H_

#include "qz_sdk_types.h"

#endif  // PELLUCOR_QZ_SDK_H_
