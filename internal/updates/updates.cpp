#include "internal/updates/updates.h"

#include <charconv>
#include <string>

namespace corvellan::updates {

base::Result<std::array<int64_t, 3>> version(std::string_view text) {
  auto invalid = [] { return base::Error::New("versão inválida"); };
  std::array<int64_t, 3> parts{};
  size_t count = 0, start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (count == 3) return invalid();
    int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Written back in decimal it must be the same text: no sign, no leading zeros, no spaces.
    if (ec != std::errc() || end != part.data() + part.size() || value < 0 || std::to_string(value) != part) {
      return invalid();
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return invalid();
  return parts;
}

bool newer(std::string_view candidate, std::string_view current) {
  auto a = version(candidate), b = version(current);
  if (!a.ok() || !b.ok()) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
  }
  return false;
}

}  // namespace corvellan::updates
