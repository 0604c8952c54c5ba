/*
 * Streams the display text, ": ", the average in fixed notation with one decimal, a space and the
 * unit.
 */
#include "temperatureText.h"

#include <iomanip>
#include <sstream>

std::string temperatureText(const std::string& displayText, float average, const std::string& unit) {
  std::ostringstream text;
  text << displayText << ": " << std::fixed << std::setprecision(1) << static_cast<double>(average) << " "
       << unit;
  return text.str();
}
