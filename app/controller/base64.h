// Standard Base64 (RFC 4648, section 4): alphabet with '+' and '/', '=' padding, no line breaks.
#ifndef PELLUCOR_APP_BASE64_H_
#define PELLUCOR_APP_BASE64_H_

#include <cstddef>
#include <string>

std::string base64_encode(const unsigned char* data, std::size_t length);

#endif  // PELLUCOR_APP_BASE64_H_
