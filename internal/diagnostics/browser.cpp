#include "internal/diagnostics/browser.h"

#include <cstddef>

namespace corvellan::diagnostics {

// Generated at build time from browser.mjs (see CMakeLists.txt).
extern const unsigned char kBrowserModule[];
extern const std::size_t kBrowserModuleSize;

std::string_view BrowserModule() { return std::string_view(reinterpret_cast<const char*>(kBrowserModule), kBrowserModuleSize); }

const std::string& BrowserScript() {
  static const std::string script = [] {
    constexpr std::string_view kExported = "export function installDiagnostics()";
    std::string text(BrowserModule());
    // Only the first occurrence: the module has exactly one, and nothing else is to change.
    if (auto pos = text.find(kExported); pos != std::string::npos) text.erase(pos, std::string_view("export ").size());
    text += "\ninstallDiagnostics();\n";
    return text;
  }();
  return script;
}

}  // namespace corvellan::diagnostics
