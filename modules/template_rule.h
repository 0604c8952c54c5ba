// Which templates the facade lets into a collection, a search or a comparison: only those a
// recogniser of this SDK could have made. A template of any other length, with a value that
// is not finite, or far from unit length would otherwise score against every record as no
// face can (a value of 1e30 is the top candidate of nearly every probe), and a stray one
// would fix the kind of template of an empty collection for good.
#ifndef PELLUCOR_TEMPLATE_RULE_H_
#define PELLUCOR_TEMPLATE_RULE_H_

#include "qz_sdk_types.h"

namespace Pellucor {

// How far a template's Euclidean length may lie from 1. Normalised floats miss 1 by a few
// units in the last place; packed values by the rounding to 1/32768 of each of at most 250
// values (below 3e-4 together).
constexpr float kTemplateLengthTolerance = 1e-3f;

// The number of float slots a recogniser's template of this model and options holds:
// "lite" and "qzv4" give 128 values, reduced to 250 for "qzv4" with matchSpeedOpt; packed
// templates (matchSpeedOpt) hold two 16-bit values a slot. 0 for an unknown model name.
size_t recognizerTemplateSlots(const std::string& modelName, const ModelOptions& options);

// True when the template has its model's length, finite values and a length within
// kTemplateLengthTolerance of 1 (packed values read as fractions of 32768).
bool isRecognizerTemplate(const Faceprint& faceprint);

}  // namespace Pellucor

#endif  // PELLUCOR_TEMPLATE_RULE_H_
