// What the fuzz targets share: a check that stops the run on a broken property, the split of one input into
// several parts, and a scratch folder of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/testing.h"

namespace corvellan::fuzz {

// A broken property is a finding like a crash: libFuzzer keeps the input that led here.
#define FUZZ_CHECK(cond, what)                                                      \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Parts of one input are separated by this line, so that seeds stay readable text.
inline constexpr std::string_view kSeparator = "\n---\n";

inline std::vector<std::string_view> Split(std::string_view input) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) {
      parts.push_back(input);
      return parts;
    }
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One folder for the whole run, removed when the process ends normally. Targets that touch files keep
// their work below it and start every input from a clean tree.
inline const base::TempDir& Scratch() {
  static base::TempDir dir;
  return dir;
}

}  // namespace corvellan::fuzz
