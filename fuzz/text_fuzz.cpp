// The small text forms: RFC 3339 times, hexadecimal, UTF-8 (walked by the JSON writer and the path rules),
// and the relative paths of the queue.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/syncer/store.h"

using namespace corvellan;

namespace {

void Times(std::string_view text) {
  auto parsed = base::Time::Parse(text);
  if (!parsed.ok()) return;
  // Formatting keeps the instant and its offset; parsing that gives the very same text again.
  const std::string formatted = parsed->Format();
  auto again = base::Time::Parse(formatted);
  FUZZ_CHECK(again.ok(), "a formatted time parses");
  FUZZ_CHECK(*again == *parsed && again->Offset() == parsed->Offset(), "a formatted time keeps its instant");
  FUZZ_CHECK(again->Format() == formatted, "formatting is stable");
  FUZZ_CHECK(parsed->UTC() == *parsed && parsed->Local() == *parsed, "changing the offset keeps the instant");
  FUZZ_CHECK(parsed->Date().size() >= 10, "a date has year, month and day");
}

void Hex(std::string_view text) {
  auto decoded = base::HexDecode(text);
  FUZZ_CHECK(decoded.ok() == base::IsHex(text, text.size() / 2), "IsHex agrees with HexDecode");
  if (!decoded.ok()) return;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  FUZZ_CHECK(base::HexEncode(*decoded) == lower, "decoding and encoding gives the lower-case text");
  FUZZ_CHECK(base::IsLowerHex(text, text.size()) == (lower == text), "IsLowerHex knows lower case");
  auto back = base::HexDecode(base::HexEncode(text));
  FUZZ_CHECK(back.ok() && *back == text, "any bytes survive encoding");
}

void UTF8(std::string_view text) {
  // Walking the text character by character covers it exactly; re-encoding a valid text gives it back.
  std::string rebuilt;
  bool valid = true;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    int cp = base::DecodeRune(text, i, &len);
    FUZZ_CHECK(len >= 1 && len <= 4 && i + len <= text.size(), "a character lies within the text");
    if (cp < 0) {
      FUZZ_CHECK(len == 1, "an invalid byte is taken alone");
      valid = false;
    } else {
      base::AppendRune(&rebuilt, cp);
    }
    i += len;
  }
  FUZZ_CHECK(base::ValidUTF8(text) == valid, "ValidUTF8 agrees with the walk");
  if (valid) FUZZ_CHECK(rebuilt == text, "re-encoding gives the text back");

  // The JSON writer turns any bytes into a string literal that a JSON reader accepts, and keeps valid text.
  auto quoted = base::json::Parse(base::json::Quote(text));
  FUZZ_CHECK(quoted.ok() && quoted->is_string(), "a quoted text is a JSON string");
  FUZZ_CHECK(base::ValidUTF8(quoted->get<std::string>()), "a quoted text is valid UTF-8");
  if (valid) FUZZ_CHECK(quoted->get<std::string>() == text, "a quoted valid text reads back unchanged");

  if (syncer::validRelativePath(text)) {
    FUZZ_CHECK(valid && !text.starts_with("/") && text.find('\\') == std::string_view::npos,
               "a valid relative path is relative UTF-8 without backslashes");
  }
  if (syncer::InRecorder(text)) FUZZ_CHECK(syncer::validRelativePath(text), "a recorder path is a valid path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Times(text);
  Hex(text);
  UTF8(text);
  return 0;
}
