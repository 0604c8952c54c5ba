// Which templates the facade lets into a collection, a search or a comparison: those of a
// recogniser's model and length, with finite values and no longer than unit length. A
// template of another length would fix the kind of template of an empty collection for good,
// and one with a value that is not finite, or much longer than unit length, would score
// against every record as no face can (a value of 1e30 is the top candidate of nearly every
// probe). Shorter templates score lower, never higher, than the unit template they point
// along, so they pass: an average of several captures is about 0.9 long.
#ifndef PELLUCOR_TEMPLATE_RULE_H_
#define PELLUCOR_TEMPLATE_RULE_H_

#include "qz_sdk_types.h"

namespace Pellucor {

// How far a template's Euclidean length may pass 1. Normalised floats miss 1 by a few units
// in the last place, packed values by the rounding to 1/32768 of each of at most 250 values
// (below 3e-4 together), and a template a peer rounded to two decimals by about 0.003.
constexpr float kTemplateLengthTolerance = 1e-2f;

// The number of float slots a recogniser's template of this model and options holds:
// "lite" and "qzv4" give 128 values, reduced to 250 for "qzv4" with matchSpeedOpt; packed
// templates (matchSpeedOpt) hold two 16-bit values a slot. 0 for an unknown model name.
size_t recognizerTemplateSlots(const std::string& modelName, const ModelOptions& options);

// True when the template has its model's length, finite values and a Euclidean length of
// at most 1 + kTemplateLengthTolerance (packed values read as fractions of 32768).
bool isRecognizerTemplate(const Faceprint& faceprint);

}  // namespace Pellucor

#endif  // PELLUCOR_TEMPLATE_RULE_H_
