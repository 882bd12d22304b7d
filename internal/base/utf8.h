// UTF-8 walking, for rules that work character by character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvellan::base {

// Decodes the character at s[i]. Returns its code point and sets *len to the bytes it takes; a byte that
// does not begin a valid sequence gives -1 with *len = 1 (callers read it as U+FFFD).
int DecodeRune(std::string_view s, size_t i, size_t* len);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string* out, int codePoint);

}  // namespace corvellan::base
