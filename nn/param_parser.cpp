/*
 * Turns param text into a ParamText. LineReader splits the bounded text into lines of
 * whitespace-separated tokens. parseParamText then checks the magic line, reads the layer and blob
 * counts, and parses each layer line as type, name, input and output counts, blob names and
 * key=value tokens. A set of produced blob names carries state across lines, so every input must
 * be an output of an earlier line and no output name may repeat. parseParam fills each LayerSpec's
 * ParamDict, and any failure logs one message and returns -1.
 */
#include "param_parser.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "error_log.h"

namespace ncnn {

namespace {

// Guards against counts that would make the loader allocate without bound.
constexpr long kMaxLayers = 1 << 16;
constexpr long kMaxBlobsPerLayer = 1 << 12;
constexpr long kMaxArrayItems = 1 << 16;
constexpr size_t kMaxTokenLength = 1024;
constexpr int kMagic = 7767517;

struct Token {
  const char* begin;
  size_t size;
  std::string str() const { return std::string(begin, size); }
};

// '\n' is left out because it ends a line rather than separating tokens.
bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Splits the text into lines of tokens, never reading past `end`.
class LineReader {
 public:
  LineReader(const char* mem, size_t len) : p_(mem), end_(mem) {
    // The text ends at `len` bytes or at the first zero byte.
    const void* zero = std::memchr(mem, '\0', len);
    end_ = zero ? static_cast<const char*>(zero) : mem + len;
  }

  // Next line that holds at least one token; false at the end of the text.
  bool next(std::vector<Token>* tokens, int* line_number) {
    while (p_ < end_) {
      tokens->clear();
      // Counted before the line is scanned, so blank lines still advance the number reported for
      // later lines.
      line_++;
      while (p_ < end_ && *p_ != '\n') {
        if (isSpace(*p_)) {
          p_++;
          continue;
        }
        const char* start = p_;
        while (p_ < end_ && *p_ != '\n' && !isSpace(*p_)) p_++;
        tokens->push_back(Token{start, static_cast<size_t>(p_ - start)});
      }
      // Steps past the newline so the next call starts on the following line; at the end of the
      // text there is none to skip.
      if (p_ < end_) p_++;  // the newline
      if (!tokens->empty()) {
        *line_number = line_;
        return true;
      }
    }
    return false;
  }

 private:
  const char* p_;
  const char* end_;
  int line_ = 0;
};

// Parses a whole token as a decimal integer.
bool parseLong(const char* begin, size_t size, long* out) {
  // Tokens longer than 32 characters are rejected before copying, which keeps the copy and its
  // terminator inside buf.
  if (size == 0 || size > 32) return false;
  char buf[40];
  std::memcpy(buf, begin, size);
  buf[size] = '\0';
  char* stop = nullptr;
  errno = 0;
  long v = std::strtol(buf, &stop, 10);
  // Requiring stop at the end rejects trailing characters, so "12x" fails while "-12" gives -12.
  if (errno != 0 || stop != buf + size) return false;
  *out = v;
  return true;
}

// Any '.', 'e' or 'E' makes a token a float literal, so "1e3" and "3." parse as floats and "1000"
// as an int.
bool looksLikeFloat(const char* begin, size_t size) {
  for (size_t i = 0; i < size; i++)
    if (begin[i] == '.' || begin[i] == 'e' || begin[i] == 'E') return true;
  return false;
}

// One value as its 32 bits: a float literal as float bits, otherwise an int.
bool parseValueBits(const char* begin, size_t size, uint32_t* bits) {
  if (size == 0 || size > 64) return false;
  char buf[72];
  std::memcpy(buf, begin, size);
  buf[size] = '\0';
  char* stop = nullptr;
  errno = 0;
  if (looksLikeFloat(begin, size)) {
    double d = std::strtod(buf, &stop);
    if (stop != buf + size) return false;
    float f = static_cast<float>(d);
    std::memcpy(bits, &f, sizeof(f));
    return true;
  }
  long v = std::strtol(buf, &stop, 10);
  // Integers must fit int32_t, so "2147483648" is rejected rather than wrapped.
  if (errno != 0 || stop != buf + size || v < INT32_MIN || v > INT32_MAX) return false;
  int32_t i = static_cast<int32_t>(v);
  std::memcpy(bits, &i, sizeof(i));
  return true;
}

// A parameter token starts with an optional '-', digits, then '='.
bool isParamToken(const Token& t) {
  size_t i = 0;
  if (i < t.size && t.begin[i] == '-') i++;
  size_t digits = i;
  while (i < t.size && t.begin[i] >= '0' && t.begin[i] <= '9') i++;
  // At least one digit must follow the optional '-', and '=' must follow the digits, so "-=1" and
  // "a=1" are not parameters.
  return i > digits && i < t.size && t.begin[i] == '=';
}

// Parses "key=value" or "-233xx=n,v1,...,vn" into `dict`.
bool parseParam(const Token& t, ParamDict* dict, std::string* why) {
  // Callers pass only tokens that isParamToken accepted, so eq is never null here.
  const char* eq = static_cast<const char*>(std::memchr(t.begin, '=', t.size));
  long key = 0;
  if (!parseLong(t.begin, static_cast<size_t>(eq - t.begin), &key)) {
    *why = "unreadable parameter key in '" + t.str() + "'";
    return false;
  }
  const char* value = eq + 1;
  const char* end = t.begin + t.size;
  // Keys of -23300 and below mark arrays: key -23305 fills slot 5, and the value is the item count
  // followed by the items.
  if (key <= -23300) {
    long id = -key - 23300;
    if (id >= ParamDict::kMaxKeys) {
      *why = "array parameter key out of range in '" + t.str() + "'";
      return false;
    }
    const char* comma = static_cast<const char*>(std::memchr(value, ',', static_cast<size_t>(end - value)));
    const char* count_end = comma ? comma : end;
    long count = 0;
    if (!parseLong(value, static_cast<size_t>(count_end - value), &count) || count < 0 ||
        count > kMaxArrayItems) {
      *why = "bad array item count in '" + t.str() + "'";
      return false;
    }
    std::vector<uint32_t> items;
    items.reserve(static_cast<size_t>(count));
    // Without a comma there are no items, which is valid only when count is 0.
    const char* p = comma ? comma + 1 : end;
    for (long k = 0; k < count; k++) {
      if (p >= end) {
        *why = "array '" + t.str() + "' holds fewer items than its count";
        return false;
      }
      const char* item_end = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
      if (!item_end) item_end = end;
      uint32_t bits = 0;
      if (!parseValueBits(p, static_cast<size_t>(item_end - p), &bits)) {
        *why = "unreadable array item in '" + t.str() + "'";
        return false;
      }
      items.push_back(bits);
      p = item_end < end ? item_end + 1 : end;
      // A comma at the very end of the token would leave an empty item, so it is rejected here
      // rather than reported as missing items.
      if (item_end < end && p == end) {
        *why = "trailing comma in '" + t.str() + "'";
        return false;
      }
    }
    // Anything left after count items is too many. "-23300=0," also fails, since a zero count
    // allows no comma.
    if (p < end || (count == 0 && comma)) {
      *why = "array '" + t.str() + "' holds more items than its count";
      return false;
    }
    dict->setArray(static_cast<int>(id), std::move(items));
    return true;
  }
  if (key < 0 || key >= ParamDict::kMaxKeys) {
    *why = "parameter key out of range in '" + t.str() + "'";
    return false;
  }
  // A comma in a non-array value is an error rather than being cut at the first item.
  if (std::memchr(value, ',', static_cast<size_t>(end - value))) {
    *why = "array value without array key in '" + t.str() + "'";
    return false;
  }
  uint32_t bits = 0;
  if (!parseValueBits(value, static_cast<size_t>(end - value), &bits)) {
    *why = "unreadable value in '" + t.str() + "'";
    return false;
  }
  dict->setScalar(static_cast<int>(key), bits);
  return true;
}

bool parseCount(const Token& t, long max, long* out) {
  return parseLong(t.begin, t.size, out) && *out >= 0 && *out <= max;
}

}  // namespace

int parseParamText(const char* mem, size_t len, ParamText* out) {
  *out = ParamText();
  if (mem == nullptr) {
    logError("param text: null pointer");
    return -1;
  }
  LineReader reader(mem, len);
  std::vector<Token> tokens;
  int line = 0;

  long magic = 0;
  // The first non-blank line must hold only the magic number.
  if (!reader.next(&tokens, &line) || tokens.size() != 1 ||
      !parseLong(tokens[0].begin, tokens[0].size, &magic) || magic != kMagic) {
    logError("param line %d: magic number %d expected", line == 0 ? 1 : line, kMagic);
    return -1;
  }

  long layer_count = 0;
  long blob_count = 0;
  if (!reader.next(&tokens, &line) || tokens.size() != 2 ||
      !parseCount(tokens[0], kMaxLayers, &layer_count) ||
      !parseCount(tokens[1], kMaxLayers * 4, &blob_count) || layer_count == 0 || blob_count == 0) {
    logError("param line %d: layer and blob counts expected", line);
    return -1;
  }

  std::set<std::string> produced;
  out->layers.reserve(static_cast<size_t>(layer_count));
  for (long i = 0; i < layer_count; i++) {
    if (!reader.next(&tokens, &line)) {
      logError("param: text ends after %ld of %ld declared layers", i, layer_count);
      return -1;
    }
    for (const Token& t : tokens) {
      if (t.size > kMaxTokenLength) {
        logError("param line %d: token longer than %zu characters", line, kMaxTokenLength);
        return -1;
      }
    }
    LayerSpec spec;
    spec.line = line;
    long n_in = 0;
    long n_out = 0;
    if (tokens.size() < 4 || !parseCount(tokens[2], kMaxBlobsPerLayer, &n_in) ||
        !parseCount(tokens[3], kMaxBlobsPerLayer, &n_out)) {
      logError("param line %d: expected 'type name inputs outputs' at the start of the layer line", line);
      return -1;
    }
    spec.type = tokens[0].str();
    spec.name = tokens[1].str();
    // Each count is at most 4096, so needed cannot overflow. The first 4 + n_in + n_out tokens are
    // the type, name, counts and blob names.
    size_t needed = 4 + static_cast<size_t>(n_in + n_out);
    if (tokens.size() < needed) {
      logError("param line %d: layer %s declares %ld inputs and %ld outputs but the line is cut short", line,
               spec.name.c_str(), n_in, n_out);
      return -1;
    }
    for (long k = 0; k < n_in; k++) {
      const Token& t = tokens[4 + static_cast<size_t>(k)];
      if (isParamToken(t)) {
        logError("param line %d: layer %s: blob name expected, found '%s'", line, spec.name.c_str(),
                 t.str().c_str());
        return -1;
      }
      // Only names from earlier lines are in the set here, since this line's tops are inserted
      // afterwards, so a layer cannot read its own output.
      if (produced.count(t.str()) == 0) {
        logError("param line %d: layer %s: input blob %s is not produced by an earlier layer", line,
                 spec.name.c_str(), t.str().c_str());
        return -1;
      }
      spec.bottoms.push_back(t.str());
    }
    for (long k = 0; k < n_out; k++) {
      const Token& t = tokens[4 + static_cast<size_t>(n_in + k)];
      if (isParamToken(t)) {
        logError("param line %d: layer %s: blob name expected, found '%s'", line, spec.name.c_str(),
                 t.str().c_str());
        return -1;
      }
      if (!produced.insert(t.str()).second) {
        logError("param line %d: layer %s: blob %s is produced twice", line, spec.name.c_str(),
                 t.str().c_str());
        return -1;
      }
      spec.tops.push_back(t.str());
    }
    // Every token after the blob names must be a parameter.
    for (size_t k = needed; k < tokens.size(); k++) {
      std::string why;
      if (!isParamToken(tokens[k])) {
        logError("param line %d: layer %s: parameter 'key=value' expected, found '%s'", line,
                 spec.name.c_str(), tokens[k].str().c_str());
        return -1;
      }
      if (!parseParam(tokens[k], &spec.params, &why)) {
        logError("param line %d: layer %s: %s", line, spec.name.c_str(), why.c_str());
        return -1;
      }
    }
    out->layers.push_back(std::move(spec));
  }
  // A further non-blank line after the declared layers is an error.
  if (reader.next(&tokens, &line)) {
    logError("param line %d: more layer lines than the declared %ld", line, layer_count);
    return -1;
  }
  // The declared blob count must equal the number of distinct outputs, since every output name is
  // unique.
  if (static_cast<long>(produced.size()) != blob_count) {
    logError("param: %ld blobs declared but the layers produce %zu", blob_count, produced.size());
    return -1;
  }
  out->blob_count = static_cast<int>(blob_count);
  return 0;
}

}  // namespace ncnn
