// The reading of an HTTP/1.x request head that decides where a request ends. It is the only
// reading that frames requests: the HTTP library parses the same bytes again for routing, but
// only heads that pass here reach it, and only with the body this reading found, so the two
// can never disagree on where the next request begins.
//
// Strict by design: every head whose framing a reader could take two ways is refused rather
// than guessed at (several or malformed Content-Length fields, Transfer-Encoding beside a
// length, white space before a colon, folded lines, bare line feeds, control bytes, a missing
// Host on HTTP/1.1), since a proxy in front that guessed otherwise would see other requests.
#ifndef PELLUCOR_APP_HTTP_REQUEST_HEAD_H_
#define PELLUCOR_APP_HTTP_REQUEST_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace requesthead {

// Bounds on one head. The line and field bounds are the HTTP library's own (its request URI
// and header line limits); the count is the one later versions of the library adopted.
constexpr std::size_t kLargestRequestLine = 8192;
constexpr std::size_t kLargestFieldLine = 8192;
constexpr std::size_t kMostFields = 100;
constexpr std::size_t kLargestHead = 16 * 1024;

enum class Outcome {
  kIncomplete,      // no end of the head yet, and none of the bounds passed
  kComplete,        // a head to serve
  kMalformed,       // 400
  kLineTooLong,     // 414
  kHeadTooLarge,    // 431
  kVersionUnknown,  // 505
};

struct Head {
  Outcome outcome = Outcome::kIncomplete;
  // Bytes of the head, from the request line to the empty line that ends it, inclusive.
  std::size_t size = 0;
  std::string method;
  std::string contentType;  // the Content-Type value, empty when there is none
  bool http11 = false;
  bool hasLength = false;         // a Content-Length field is present
  bool lengthTooLarge = false;    // its digits do not fit 63 bits; `length` is then meaningless
  std::uint64_t length = 0;       // the body's length; 0 without Content-Length
  bool transferEncoding = false;  // a body of a length the head does not give (never with hasLength)
  bool expectContinue = false;    // the client waits for leave to send the body
  bool keepAlive = false;         // the client lets the connection carry another request
};

// Reads the head at the start of `bytes`, which must not begin with an empty line (the caller
// drops those, as RFC 9112 lets a server do). With kIncomplete more bytes may complete it; any
// other outcome is final for this connection.
Head read(std::string_view bytes);

}  // namespace requesthead

#endif  // PELLUCOR_APP_HTTP_REQUEST_HEAD_H_
