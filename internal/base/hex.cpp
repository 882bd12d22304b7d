/*
 * Converts between bytes and hexadecimal text and checks hexadecimal strings. HexDigit serves both
 * decoding and IsHex, while IsLowerHex tests characters on its own so that upper case is refused.
 */
#include "internal/base/hex.h"

#include <cstdio>

namespace corvellan::base {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Each byte yields two digits, high nibble first: 0xab gives 'a' then 'b'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto invalid = [](char c) {
    char buf[64];
    // The byte is read as unsigned so that 0xff prints as U+00FF rather than as a negative value.
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(c));
    return Error::New(buf);
  };
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // The loop stops before a lone last character; for "abc" it decodes "ab" and leaves i at 2.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    if (hi < 0) return invalid(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (lo < 0) return invalid(text[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // The trailing odd character is checked as a digit first, so "abz" reports the invalid byte
  // rather than the odd length.
  if (i < text.size()) {
    if (HexDigit(text[i]) < 0) return invalid(text[i]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

bool IsHex(std::string_view text, size_t bytes) {
  // The length counts two characters per byte: IsHex("ABcd", 2) holds, IsHex("ABcd", 3) does not.
  if (text.size() != bytes * 2) return false;
  for (char c : text) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace corvellan::base
