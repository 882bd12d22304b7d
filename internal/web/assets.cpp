/*
 * Exposes the page, script and style sheet as string views over byte arrays defined elsewhere at
 * build time. File maps each of the three known names to its view and any other name to an empty
 * view.
 */
#include "internal/web/assets.h"

#include <cstddef>

namespace corvellan::web::assets {

// Generated from the files in assets/ at build time.
extern const unsigned char kIndexHtml[];
extern const std::size_t kIndexHtmlSize;
extern const unsigned char kAppJs[];
extern const std::size_t kAppJsSize;
extern const unsigned char kStyleCss[];
extern const std::size_t kStyleCssSize;

namespace {

// Reinterprets the unsigned bytes as chars without copying. The view stays valid because the
// arrays are namespace-scope objects with static storage.
std::string_view view(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string_view Index() { return view(kIndexHtml, kIndexHtmlSize); }

std::string_view File(std::string_view name) {
  if (name == "index.html") return Index();
  if (name == "app.js") return view(kAppJs, kAppJsSize);
  if (name == "style.css") return view(kStyleCss, kStyleCssSize);
  return {};
}

}  // namespace corvellan::web::assets
