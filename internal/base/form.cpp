/*
 * Implements form encoding: FormEscape and FormUnescape handle single strings, FormEncode joins a
 * name-sorted map into "name=value&..." and FormDecode splits text back into a multimap. Decoding
 * splits on "&" and "=" before unescaping, so escaped "%26" and "%3D" never split a pair.
 */
#include "internal/base/form.h"

#include "internal/base/hex.h"

namespace corvellan::base {

std::string FormEscape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes above 0x7F; "ç" is the UTF-8
  // bytes C3 A7 and becomes "%C3%A7".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [name, value] : values) {  // std::map keeps byte order of the names
    if (!out.empty()) out.push_back('&');
    out += FormEscape(name);
    out.push_back('=');
    out += FormEscape(value);
  }
  return out;
}

std::string FormUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::multimap<std::string, std::string> FormDecode(std::string_view text) {
  std::multimap<std::string, std::string> out;
  while (!text.empty()) {
    // An empty pair, as between "&&", is skipped; only the first "=" splits, so "a=b=c" gives name
    // "a" and value "b=c".
    size_t end = text.find('&');
    std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace(FormUnescape(name), FormUnescape(value));
  }
  return out;
}

}  // namespace corvellan::base
