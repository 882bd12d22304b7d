/*
 * Decodes, validates and encodes UTF-8. DecodeRune reads one character and rejects malformed,
 * overlong, surrogate and out-of-range sequences. ValidUTF8 skips ASCII a word at a time and hands
 * every other byte to DecodeRune. AppendRune writes one code point and substitutes U+FFFD for an
 * invalid one.
 */
#include "internal/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace corvellan::base {

int DecodeRune(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b;
  int need;
  uint32_t cp;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    need = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3, cp = b & 0x07, min = 0x10000;
  } else {
    // A continuation byte, or any byte from F8 up, cannot begin a sequence; *len stays 1, so
    // callers step past it.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // A sequence cut off by the end of s fails here instead of reading past it.
    if (i + k >= s.size()) return -1;
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // min rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = static_cast<size_t>(need) + 1;
  return static_cast<int>(cp);
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, which most names and paths are entirely, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof(word));
      // A byte with its top bit set ends the word scan; i is not advanced, so decoding resumes at
      // this word's first byte.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    size_t len;
    if (DecodeRune(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

void AppendRune(std::string* out, int cp) {
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    out->push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (u >> 6)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (u >> 12)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (u >> 18)));
    out->push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

}  // namespace corvellan::base
