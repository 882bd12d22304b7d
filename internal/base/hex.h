// Hexadecimal text.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace corvellan::base {

// The value of one hexadecimal digit (either case), or -1.
int HexDigit(char c);
// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string HexEncode(std::string_view bytes);
// Accepts either letter case; fails on an odd length or a character that is not a digit.
Result<std::string> HexDecode(std::string_view text);
// True when `text` is hexadecimal (either case) of exactly `bytes` bytes.
bool IsHex(std::string_view text, size_t bytes);
// True when `text` consists only of 0-9 and a-f and has exactly `length` characters.
bool IsLowerHex(std::string_view text, size_t length);

}  // namespace corvellan::base
