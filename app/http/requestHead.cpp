/*
 * Reads a request head strictly from the front of a byte buffer and reports how far it got. read()
 * takes lines through nextLine, first the request line, which readRequestLine checks, then field
 * lines until the empty one, and records only the fields that frame the request or decide the
 * connection's reuse. Checks across fields come after the empty line. Nothing is kept between
 * calls, so after kIncomplete the caller calls read() again on the grown buffer and the head is
 * read from its start.
 */
#include "requestHead.h"

#include <algorithm>
#include <cstring>

namespace requesthead {
namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The zero test is needed because strchr also finds the string's terminating NUL, which would
  // let a NUL byte pass as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Visible bytes, and those beyond ASCII: what a request target may hold.
bool isTargetByte(unsigned char c) { return c > 0x20 && c != 0x7F; }

// Field values: visible bytes, bytes beyond ASCII, space and tab; no control byte.
bool isValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only `outcome` is set, so a caller must look at nothing else in a refused head.
Head refused(Outcome outcome) {
  Head head;
  head.outcome = outcome;
  return head;
}

// "METHOD SP target SP HTTP/d.d", single spaces, as RFC 9112 writes it.
Outcome readRequestLine(std::string_view line, Head& head) {
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return Outcome::kMalformed;
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return Outcome::kMalformed;
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (!isToken(method) || target.empty()) return Outcome::kMalformed;
  for (const char c : target) {
    if (!isTargetByte(static_cast<unsigned char>(c))) return Outcome::kMalformed;
  }
  // The shape is checked before the value, so "HTTP/2.0" is answered 505 while "HTTP/1.x" or
  // "HTTP/10.0" is answered 400.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return Outcome::kMalformed;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Outcome::kVersionUnknown;
  head.method = std::string(method);
  head.http11 = version == "HTTP/1.1";
  return Outcome::kComplete;
}

// 1*DIGIT and nothing else: no sign, no list, no white space inside, no other base.
bool readLength(std::string_view value, Head& head) {
  if (value.empty()) return false;
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is 2^63 - 1. Once it is passed, `length` stops growing but every digit is still
    // checked, so "99999999999999999999x" is still malformed rather than too large.
    if (length > (UINT64_C(0x7FFFFFFFFFFFFFFF) - digit) / 10) head.lengthTooLarge = true;
    if (!head.lengthTooLarge) length = length * 10 + digit;
  }
  head.length = length;
  return true;
}

struct ConnectionOptions {
  bool close = false;
  bool keepAlive = false;
};

void readConnection(std::string_view value, ConnectionOptions& options) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Empty options, as in "close,,", are skipped. When both close and keep-alive appear, close
    // wins in read().
    const std::string_view option = trimmed(value.substr(0, comma));
    if (equalsIgnoringCase(option, "close")) options.close = true;
    if (equalsIgnoringCase(option, "keep-alive")) options.keepAlive = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The line that starts at `start`, without its CR LF; false when no line end is there yet.
// A line end must be CR LF: a bare LF is refused by the caller through `bareLineFeed`.
bool nextLine(std::string_view bytes, std::size_t start, std::size_t longest, std::string_view& line,
              std::size_t& next, bool& tooLong, bool& bareLineFeed) {
  // The window is the longest line plus its CR LF, so memchr never looks past the bound.
  const std::size_t window = std::min(bytes.size() - start, longest + 2);
  const void* found = std::memchr(bytes.data() + start, '\n', window);
  if (found == nullptr) {
    // With the default bound of 8192, 8193 bytes without LF may still be 8192 bytes plus a CR
    // waiting for its LF, so the line is incomplete; at 8194 bytes it is too long.
    tooLong = bytes.size() - start > longest + 1;
    return false;
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
  next = end + 1;
  // An LF at `start` has no room for a CR before it. In that case `line` is left unset and only
  // `next` is valid.
  if (end == start || bytes[end - 1] != '\r') {
    bareLineFeed = true;
    return true;
  }
  line = bytes.substr(start, end - 1 - start);
  tooLong = line.size() > longest;
  return true;
}

}  // namespace

Head read(std::string_view bytes) {
  Head head;
  std::string_view line;
  std::size_t next = 0;
  bool tooLong = false;
  bool bareLineFeed = false;
  if (!nextLine(bytes, 0, kLargestRequestLine, line, next, tooLong, bareLineFeed)) {
    return refused(tooLong ? Outcome::kLineTooLong : Outcome::kIncomplete);
  }
  if (bareLineFeed) return refused(Outcome::kMalformed);
  if (tooLong) return refused(Outcome::kLineTooLong);
  const Outcome requestLine = readRequestLine(line, head);
  if (requestLine != Outcome::kComplete) return refused(requestLine);

  bool seenHost = false;
  ConnectionOptions connection;
  std::size_t fields = 0;
  for (std::size_t start = next;;) {
    if (!nextLine(bytes, start, kLargestFieldLine, line, next, tooLong, bareLineFeed)) {
      // The head has not ended yet, but the buffer is already past the head's bound, so no later
      // bytes can make it fit.
      if (tooLong || bytes.size() > kLargestHead) return refused(Outcome::kHeadTooLarge);
      return refused(Outcome::kIncomplete);
    }
    if (bareLineFeed) return refused(Outcome::kMalformed);
    // `next` counts from the start of the buffer through this line's LF, so it is the size of the
    // head so far.
    if (tooLong || next > kLargestHead) return refused(Outcome::kHeadTooLarge);
    start = next;
    // At the empty line `next` is just past its CR LF, which becomes head.size.
    if (line.empty()) break;
    if (++fields > kMostFields) return refused(Outcome::kHeadTooLarge);
    // A line that starts with white space continues the one before (obs-fold), or hides a
    // field from readers that do not fold; a name must end at its colon.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return refused(Outcome::kMalformed);
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    for (const char c : value) {
      if (!isValueByte(static_cast<unsigned char>(c))) return refused(Outcome::kMalformed);
    }
    if (equalsIgnoringCase(name, "Content-Length")) {
      // A second Content-Length is refused even when it has the same value.
      if (head.hasLength || !readLength(value, head)) return refused(Outcome::kMalformed);
      head.hasLength = true;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      // Any value counts, since any coding leaves the body's length open.
      head.transferEncoding = true;
    } else if (equalsIgnoringCase(name, "Host")) {
      if (seenHost) return refused(Outcome::kMalformed);
      seenHost = true;
    } else if (equalsIgnoringCase(name, "Connection")) {
      readConnection(value, connection);
    } else if (equalsIgnoringCase(name, "Expect")) {
      // Any Expect field whose whole value is 100-continue sets this, and a later field cannot
      // clear it.
      head.expectContinue = head.expectContinue || equalsIgnoringCase(value, "100-continue");
    } else if (equalsIgnoringCase(name, "Content-Type")) {
      // The library reads the first one; so does the body bound.
      if (head.contentType.empty()) head.contentType = std::string(value);
    }
  }
  if (head.transferEncoding && head.hasLength) return refused(Outcome::kMalformed);
  if (head.http11 && !seenHost) return refused(Outcome::kMalformed);
  // HTTP/1.1 keeps the connection unless close is asked for. HTTP/1.0 keeps it only with
  // keep-alive and no close; for example, "keep-alive, close" ends it.
  head.keepAlive = head.http11 ? !connection.close : connection.keepAlive && !connection.close;
  head.size = next;
  head.outcome = Outcome::kComplete;
  return head;
}

}  // namespace requesthead
