/*
 * Checks that the built-in module equals the source file and that BrowserScript drops only the
 * export keyword from installDiagnostics, appends a call to it, and hands back one cached string.
 */
#include "internal/diagnostics/browser.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace corvellan::diagnostics {
namespace {

// Overlapping matches count, since each search resumes one past the previous match start: "aa" in
// "aaa" gives 2.
size_t Count(std::string_view text, std::string_view word) {
  size_t count = 0;
  for (size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) ++count;
  return count;
}

TEST(BrowserScriptTest, ServesTheModuleAsAClassicScriptThatInstallsItself) {
  // What was built in is the file as it is now.
  const std::string module = base::ReadTestFile(CORVELLAN_BROWSER_MODULE);
  ASSERT_FALSE(module.empty());
  EXPECT_EQ(BrowserModule(), module);
  ASSERT_EQ(Count(module, "export function installDiagnostics()"), 1u);
  ASSERT_TRUE(module.ends_with("}\n"));

  const std::string& script = BrowserScript();
  EXPECT_EQ(Count(script, "export "), Count(module, "export ") - 1);
  EXPECT_EQ(Count(script, "function installDiagnostics()"), 1u);
  EXPECT_EQ(script.find("export function"), std::string::npos);
  EXPECT_TRUE(script.ends_with("}\n\ninstallDiagnostics();\n"));

  std::string want = module;
  // 7 is the length of "export ", the keyword and its trailing space.
  want.erase(want.find("export function installDiagnostics()"), 7);
  want += "\ninstallDiagnostics();\n";
  EXPECT_EQ(script, want);
  EXPECT_EQ(&BrowserScript(), &script);
}

}  // namespace
}  // namespace corvellan::diagnostics
