// The strict reading of request heads against an independent reading of RFC 9112's grammar,
// written here the plain way (split into lines, then into parts): a table of the shapes that
// matter, then many random mutations of well-formed heads on which the two must agree.
#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "requestHead.h"

namespace {

using requesthead::Outcome;

// The oracle's verdict. The length and keepAlive fields matter only when the outcome is kComplete.
struct Expected {
  Outcome outcome;
  std::uint64_t length = 0;
  bool keepAlive = false;
};

// Token characters: ASCII letters and digits plus the listed symbols. Anything else in a method or
// field name is malformed.
bool tchar(unsigned char c) {
  static const std::string others = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) != 0 || others.find(static_cast<char>(c)) != std::string::npos;
}

// Lowercases byte by byte through unsigned char, so bytes above 0x7F do not reach tolower as
// negative values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits on single spaces and requires exactly three parts. For example, "GET  / HTTP/1.1" splits
// into four parts ("GET", "", "/", "HTTP/1.1") and is malformed.
Outcome requestLineOutcome(const std::string& requestLine) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t space = requestLine.find(' ', from);
    // When no space is left, npos - from takes the rest of the line as the last part.
    parts.push_back(requestLine.substr(from, space - from));
    if (space == std::string::npos) break;
    from = space + 1;
  }
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) return Outcome::kMalformed;
  for (unsigned char c : parts[0]) {
    if (!tchar(c)) return Outcome::kMalformed;
  }
  for (unsigned char c : parts[1]) {
    // The target may hold any byte above space except DEL, including bytes of 0x80 and up.
    if (c <= 0x20 || c == 0x7F) return Outcome::kMalformed;
  }
  const std::string& version = parts[2];
  // Only the shape HTTP/d.d is well formed. For example, "HTTP/2" and "http/1.1" are malformed,
  // while "HTTP/9.9" is well formed.
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 ||
      !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return Outcome::kMalformed;
  }
  // A well-formed version other than 1.0 or 1.1 is unknown rather than malformed.
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return Outcome::kVersionUnknown;
  return Outcome::kComplete;
}

// The oracle, for heads within every size bound. The request line is judged as soon as it
// has ended, the rest once the head has.
Expected oracle(const std::string& bytes) {
  // The request line is judged as soon as its line feed arrives, even if the rest of the head has
  // not.
  const std::size_t firstLf = bytes.find('\n');
  if (firstLf != std::string::npos) {
    // A line feed at byte 0, or one without a CR before it, ends the request line badly.
    if (firstLf == 0 || bytes[firstLf - 1] != '\r') return {Outcome::kMalformed};
    const Outcome line = requestLineOutcome(bytes.substr(0, firstLf - 1));
    if (line != Outcome::kComplete) return {line};
  }
  const std::size_t end = bytes.find("\r\n\r\n");
  // A bare line feed anywhere before the end is a fault the oracle sees once a blank line
  // (of either kind) is there; before that, more bytes may come.
  // The line feed that ends the last line before the blank one.
  const std::size_t anyEnd =
      std::min(end == std::string::npos ? end : end + 1, std::min(bytes.find("\n\n"), bytes.find("\n\r\n")));
  // With no blank line of either kind, a bare line feed anywhere is already a fault; otherwise
  // more bytes may come.
  if (anyEnd == std::string::npos) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return {Outcome::kMalformed};
    }
    return {Outcome::kIncomplete};
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::string head = bytes.substr(0, anyEnd + 1);
  // Splits the head through anyEnd into lines. Each must end in CRLF and none may be empty, so a
  // bare-LF blank line or stray LF is malformed here.
  while (start < head.size()) {
    const std::size_t lf = head.find('\n', start);
    if (lf == std::string::npos || lf == start || head[lf - 1] != '\r') return {Outcome::kMalformed};
    lines.push_back(head.substr(start, lf - 1 - start));
    start = lf + 1;
  }
  // The first blank line must be CRLF CRLF. end + 1 is the line feed ending the last field line,
  // so it must equal anyEnd.
  if (end == std::string::npos || end + 1 != anyEnd) return {Outcome::kMalformed};
  // The request line passed requestLineOutcome, so its last 8 bytes are the version.
  const std::string version = lines[0].substr(lines[0].size() - 8);
  int lengths = 0, hosts = 0;
  bool chunked = false, close = false, keepAlive = false, lengthOk = true;
  std::uint64_t length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t colon = line.find(':');
    // A missing colon, or one at the start, is malformed. So is a space before the colon or a
    // leading space (a folded line), because space is not a token character.
    if (colon == std::string::npos || colon == 0) return {Outcome::kMalformed};
    for (std::size_t k = 0; k < colon; ++k) {
      if (!tchar(static_cast<unsigned char>(line[k]))) return {Outcome::kMalformed};
    }
    std::string value = line.substr(colon + 1);
    for (unsigned char c : value) {
      // HTAB, space, visible bytes and bytes of 0x80 and up pass. CR, NUL, DEL and other control
      // bytes are malformed.
      if (c != '\t' && (c < 0x20 || c == 0x7F)) return {Outcome::kMalformed};
    }
    // Trims spaces and tabs at both ends. An all-blank value becomes empty, because
    // find_last_not_of returns npos and npos + 1 wraps to 0.
    value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                       : value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    const std::string name = lower(line.substr(0, colon));
    if (name == "content-length") {
      ++lengths;
      // Only 1 to 18 decimal digits are accepted, which always fits in 64 bits. Values like "-0",
      // "0x10", "1,1" and "" are rejected.
      lengthOk =
          !value.empty() && value.size() < 19 && value.find_first_not_of("0123456789") == std::string::npos;
      if (lengthOk) length = std::stoull(value);
    } else if (name == "transfer-encoding") {
      // Any Transfer-Encoding, whatever its value, conflicts with a Content-Length.
      chunked = true;
    } else if (name == "host") {
      ++hosts;
    } else if (name == "connection") {
      // The trailing comma makes the loop take the last option too. For example, "TE, close"
      // becomes "te, close," and yields "te" then "close".
      std::string options = lower(value) + ",";
      for (std::size_t at = 0; at < options.size();) {
        const std::size_t comma = options.find(',', at);
        std::string option = options.substr(at, comma - at);
        option.erase(0, option.find_first_not_of(" \t") == std::string::npos
                            ? option.size()
                            : option.find_first_not_of(" \t"));
        option.erase(option.find_last_not_of(" \t") + 1);
        close = close || option == "close";
        keepAlive = keepAlive || option == "keep-alive";
        at = comma + 1;
      }
    }
  }
  // A repeated or bad length, a repeated Host, or a length together with Transfer-Encoding is
  // malformed.
  if (lengths > 1 || (lengths == 1 && !lengthOk) || hosts > 1 || (chunked && lengths > 0)) {
    return {Outcome::kMalformed};
  }
  const bool http11 = version == "HTTP/1.1";
  if (http11 && hosts == 0) return {Outcome::kMalformed};
  // HTTP/1.1 stays open unless close is given. HTTP/1.0 stays open only with keep-alive and no
  // close, so the Keep-Alive example gives true.
  return {Outcome::kComplete, length, http11 ? !close : keepAlive && !close};
}

const char* name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kIncomplete:
      return "incomplete";
    case Outcome::kComplete:
      return "complete";
    case Outcome::kMalformed:
      return "malformed";
    case Outcome::kLineTooLong:
      return "line too long";
    case Outcome::kHeadTooLarge:
      return "head too large";
    case Outcome::kVersionUnknown:
      return "version unknown";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// Reads the bytes with the real reader and with the oracle, then requires that their outcomes
// agree.
void expectAgreement(const std::string& bytes) {
  const requesthead::Head head = requesthead::read(bytes);
  const Expected expected = oracle(bytes);
  // The oracle judges a head only once it has ended; the reader may refuse one earlier, from
  // a line already complete, but never serve one that has not ended.
  if (expected.outcome == Outcome::kIncomplete) {
    // The reader may refuse early from a finished request line, but it must not serve an
    // unfinished head.
    ASSERT_NE(head.outcome, Outcome::kComplete) << testing::PrintToString(bytes);
    return;
  }
  ASSERT_STREQ(name(head.outcome), name(expected.outcome)) << testing::PrintToString(bytes);
  if (expected.outcome == Outcome::kComplete) {
    ASSERT_EQ(head.length, expected.length) << testing::PrintToString(bytes);
    ASSERT_EQ(head.keepAlive, expected.keepAlive) << testing::PrintToString(bytes);
    // The size runs through the blank line. For example, "GET / HTTP/1.0\r\n\r\n" finds the blank
    // line at 14, giving 18.
    ASSERT_EQ(head.size, bytes.find("\r\n\r\n") + 4);
  }
}

TEST(RequestHeadTest, ShapesThatMatter) {
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: TE, close\r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\nContent-Length: \t12 \r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\nContent-Length: 1,1\r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\ncontent-length: 0x10\r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\nContent-Length: -0\r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\nX: y\r\n Content-Length: 5\r\n\r\n",
      "POST /config HTTP/1.1\r\n Host: a\r\n\r\n",
      "POST /config HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\nX: y\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 36),
      "GET / HTTP/1.1\r\nHost a\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.2\r\nHost: a\r\n\r\n",
      "GET / http/1.1\r\nHost: a\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-Long: \x80\xff\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX",
  };
  // Each table entry is judged by both readings, and every outcome is compared.
  for (const std::string& head : heads) expectAgreement(head);

  // Numbers beyond 63 bits are well formed but too large: refused by the caller as 413.
  const auto huge =
      requesthead::read("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n");
  // More than 63 bits is still a well-formed head. The size is flagged separately instead.
  EXPECT_EQ(huge.outcome, Outcome::kComplete);
  EXPECT_TRUE(huge.lengthTooLarge);
}

TEST(RequestHeadTest, BoundsEndReadingEarly) {
  // An unended request line of 8205 bytes is refused. One of 8185 bytes below is still incomplete,
  // so the line bound lies between the two.
  EXPECT_EQ(requesthead::read("GET /" + std::string(8200, 'a')).outcome, Outcome::kLineTooLong);
  EXPECT_EQ(requesthead::read("GET /" + std::string(8180, 'a')).outcome, Outcome::kIncomplete);
  // Ending the line does not rescue it, because the bound was already passed.
  EXPECT_EQ(requesthead::read("GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n").outcome,
            Outcome::kLineTooLong);
  std::string fields = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 100; ++i) fields += "X: y\r\n";
  // About 625 bytes in 101 fields is refused, so a count of fields ends reading here, not the byte
  // size.
  EXPECT_EQ(requesthead::read(fields).outcome, Outcome::kHeadTooLarge);
  // A single unended field of over 8200 bytes also ends reading, reported as head too large.
  EXPECT_EQ(requesthead::read("GET / HTTP/1.1\r\nX: " + std::string(8200, 'v')).outcome,
            Outcome::kHeadTooLarge);
  std::string wide = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 3; ++i) wide += "X: " + std::string(6000, 'v') + "\r\n";
  // Three fields of about 6000 bytes each are each short enough alone but too large together.
  EXPECT_EQ(requesthead::read(wide).outcome, Outcome::kHeadTooLarge);
}

// Random edits of well-formed heads, biased to the bytes that framing turns on. Short heads
// only, so that no size bound comes into play and the oracle's plain reading applies.
TEST(RequestHeadTest, AgreesWithAPlainReadingOnMutatedHeads) {
  // Three well-formed seeds cover a length, an HTTP/1.0 keep-alive, and chunked with close.
  const std::vector<std::string> seeds = {
      "POST /config?a=b HTTP/1.1\r\nHost: camera\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n",
      "GET /config HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
  };
  // The pieces are the bytes and fields that framing depends on: separators, line ends, digits,
  // signs, NUL, DEL, a high byte and extra framing headers.
  const std::vector<std::string> pieces = {" ",
                                           "\t",
                                           "\r",
                                           "\n",
                                           "\r\n",
                                           ":",
                                           ",",
                                           std::string(1, '\0'),
                                           "0",
                                           "9",
                                           "-",
                                           "+",
                                           "x",
                                           "a",
                                           "\x80",
                                           "\x7f",
                                           "Content-Length: 5\r\n",
                                           "Host: b\r\n",
                                           "Transfer-Encoding: x\r\n",
                                           "HTTP/1.1",
                                           "close"};
  // The fixed seed makes every run apply the same 200000 mutations.
  std::mt19937 rng(20261217);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 200000; ++round) {
    std::string head = seeds[pick(seeds.size())];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      // at can equal the size, so insertions at the very end happen too.
      const std::size_t at = pick(head.size() + 1);
      switch (pick(3)) {
        case 0:
          head.insert(at, pieces[pick(pieces.size())]);
          break;
        case 1:
          // Erases 1 to 3 bytes; erase itself clamps a count that runs past the end.
          if (at < head.size()) head.erase(at, 1 + pick(3));
          break;
        default:
          // Overwrites one byte with the first byte of a piece.
          if (at < head.size()) head[at] = pieces[pick(pieces.size())][0];
          break;
      }
    }
    expectAgreement(head);
    // The ASSERTs inside expectAgreement return only from the helper, so this stops the loop at
    // the first disagreement.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
