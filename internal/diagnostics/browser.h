// The browser-side twin of the diagnostics log, as the panel serves it.
#pragma once

#include <string>
#include <string_view>

namespace corvellan::diagnostics {

// The script served at "/diagnostics.js": the module browser.mjs turned into a classic script that declares
// installDiagnostics and calls it at once.
const std::string& BrowserScript();

// The module browser.mjs exactly as it was built into the program.
std::string_view BrowserModule();

}  // namespace corvellan::diagnostics
