// Versions of the program: three dot-separated canonical decimal numbers, and their order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace corvellan::updates {

// Reads "MAJOR.MINOR.PATCH": exactly three parts, each a non-negative decimal number written canonically
// (no sign, no leading zeros, nothing around it) that fits a signed 64-bit integer. Anything else is
// "versão inválida".
base::Result<std::array<int64_t, 3>> version(std::string_view text);

// True when `candidate` is strictly greater than `current`; false when either is not a valid version.
bool newer(std::string_view candidate, std::string_view current);
inline bool Newer(std::string_view candidate, std::string_view current) { return newer(candidate, current); }

}  // namespace corvellan::updates
