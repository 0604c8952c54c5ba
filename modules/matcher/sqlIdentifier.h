// Table, database and channel names enter SQL only as double-quoted identifiers.
#ifndef PELLUCOR_MATCHER_SQLIDENTIFIER_H_
#define PELLUCOR_MATCHER_SQLIDENTIFIER_H_

#include <string>

namespace Pellucor {

// The name in double quotes, each double quote inside it doubled.
inline std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_SQLIDENTIFIER_H_
