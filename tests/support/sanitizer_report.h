// What a program built with a sanitizer wrote about a fault it found, picked out of the
// text of its standard error. A test that sends a child's errors to a file or a pipe looks
// here, so that a report fails that test with its own text instead of showing only as an
// exit status, or not at all when the child was to be killed anyway.
#ifndef PELLUCOR_TESTS_SUPPORT_SANITIZER_REPORT_H_
#define PELLUCOR_TESTS_SUPPORT_SANITIZER_REPORT_H_

#include <algorithm>
#include <string>

// The text from the line of the first report on; empty when there is none. Every report of
// the sanitizers this build can use names its sanitizer on its first line, except
// UndefinedBehaviorSanitizer's, whose first line is "<place>: runtime error: <what>".
inline std::string sanitizerReport(const std::string& errors) {
  static const char* const kMarks[] = {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                                       "UndefinedBehaviorSanitizer", ": runtime error: "};
  std::size_t first = std::string::npos;
  for (const char* mark : kMarks) first = std::min(first, errors.find(mark));
  if (first == std::string::npos) return {};
  const std::size_t lineStart = errors.rfind('\n', first);
  return errors.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
}

#endif  // PELLUCOR_TESTS_SUPPORT_SANITIZER_REPORT_H_
