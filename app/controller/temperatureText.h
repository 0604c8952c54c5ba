// The overlay's temperature line: the configured text, the running average to one decimal
// and the unit, as in "Eye duct temperature: 98.6 F".
#ifndef PELLUCOR_APP_TEMPERATURE_TEXT_H_
#define PELLUCOR_APP_TEMPERATURE_TEXT_H_

#include <string>

// The average is widened to double before it is rounded, so a float just below a half
// rounds down.
std::string temperatureText(const std::string& displayText, float average, const std::string& unit);

#endif  // PELLUCOR_APP_TEMPERATURE_TEXT_H_
