#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/faulty_fs_testing.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"
#include "internal/desktop/desktop.h"

namespace corvellan::desktop {
namespace {

TEST(StartupContentTest, PropertyList) {
  EXPECT_EQ(StartupContent("darwin", "/Applications/Corvellan.app/Contents/MacOS/Corvellan", "/Users/a/data",
                           {"--trusted-computer"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict><!-- Corvellan "
            "managed startup --><key>Label</key><string>com.corvellan.app</string><key>ProgramArguments</key>"
            "<array><string>/Applications/Corvellan.app/Contents/MacOS/Corvellan</string><string>--no-browser"
            "</string><string>--data-dir</string><string>/Users/a/data</string><string>--trusted-computer"
            "</string></array><key>RunAtLoad</key><true/></dict></plist>");
}

TEST(StartupContentTest, PropertyListEscaping) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"q\"a'", "q&#34;a&#39;"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {std::string("nul\x01", 4), "nul\xEF\xBF\xBD"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is no character
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                          // U+FFFE
      {"música ✓", "música ✓"},
  };
  for (const auto& c : cases) {
    std::string text = StartupContent("darwin", "/x", c.in, {});
    EXPECT_NE(text.find("<string>" + c.out + "</string>"), std::string::npos) << c.in;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(StartupContentTest, Script) {
  EXPECT_EQ(StartupContent("windows", "C:\\Corvellan\\corvellan.exe", "C:\\data", {"--site=a\"b"}),
            "' Corvellan managed startup\r\n"
            "Set shell = CreateObject(\"WScript.Shell\")\r\n"
            "shell.Run \"\"\"C:\\Corvellan\\corvellan.exe\"\" \"\"--no-browser\"\" \"\"--data-dir\"\" "
            "\"\"C:\\data\"\" \"\"--site=a\"\"b\"\"\", 0, False\r\n");
}

TEST(StartupContentTest, DesktopEntry) {
  EXPECT_EQ(StartupContent("linux", "/opt/corvellan", "/home/a/$HOME 100%", {"--x=\"q\" `c` \\"}),
            "[Desktop Entry]\n"
            "# Corvellan managed startup\n"
            "Type=Application\n"
            "Name=Corvellan\n"
            "Exec=\"/opt/corvellan\" \"--no-browser\" \"--data-dir\" \"/home/a/\\$HOME 100%%\" "
            "\"--x=\\\"q\\\" \\`c\\` \\\\\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

class SetStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.Join("config").c_str(), 1);
    path = home.Join("config/autostart/com.corvellan.app.desktop");
  }
  base::TempDir home;
  std::string path;
};

TEST_F(SetStartupTest, Path) {
  EXPECT_EQ(*StartupPath(), path);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*StartupPath(), home.Join(".config/autostart/com.corvellan.app.desktop"));
  setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as the XDG rules say
  EXPECT_EQ(*StartupPath(), home.Join(".config/autostart/com.corvellan.app.desktop"));
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "", 1);
  EXPECT_FALSE(StartupPath().ok());
  EXPECT_FALSE(SetStartup(true, "/d", {}).ok());
  EXPECT_FALSE(StartupEnabled());
  EXPECT_FALSE(PersonalArchiveDir().ok());
}

TEST_F(SetStartupTest, ArchiveDir) { EXPECT_EQ(*PersonalArchiveDir(), home.Join("Music/Corvellan")); }

TEST_F(SetStartupTest, DisableWithoutItemCreatesNothing) {
  EXPECT_TRUE(SetStartup(false, "/d", {}).ok());
  EXPECT_FALSE(base::Exists(home.Join("config")));
  EXPECT_FALSE(StartupEnabled());
}

TEST_F(SetStartupTest, EnableTwiceThenDisable) {
  ASSERT_TRUE(SetStartup(true, "/data dir", {"--trusted-computer"}).ok());
  EXPECT_TRUE(StartupEnabled());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.Join("config/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(base::ReadTestFile(path), StartupContent("linux", base::ExecutablePath(), "/data dir",
                                                     {"--trusted-computer"}));

  // A managed file is rewritten in place and keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(SetStartup(true, "/other", {}).ok());
  EXPECT_EQ(base::ReadTestFile(path), StartupContent("linux", base::ExecutablePath(), "/other", {}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  ASSERT_TRUE(SetStartup(false, "/other", {}).ok());
  EXPECT_FALSE(base::Exists(path));
  EXPECT_FALSE(StartupEnabled());
}

TEST_F(SetStartupTest, UnmanagedFileIsPreserved) {
  const std::string mine = "[Desktop Entry]\nExec=/usr/bin/my-own-thing\n";
  base::WriteTestFile(path, mine);
  for (bool enabled : {true, false}) {
    base::Error err = SetStartup(enabled, "/d", {});
    EXPECT_EQ(err.Message(), "já existe uma configuração de inicialização não gerenciada; ela foi preservada");
    EXPECT_EQ(base::ReadTestFile(path), mine);
  }
  EXPECT_FALSE(StartupEnabled());
}

TEST_F(SetStartupTest, FolderAtThePathIsNotRemoved) {
  ASSERT_TRUE(base::MkdirAll(path, 0700).ok());
  EXPECT_FALSE(SetStartup(false, "/d", {}).ok());
  EXPECT_TRUE(base::Exists(path));
}

// Every failure of the file system reaches the caller. A failed removal leaves the item in place, and
// without a folder or a file to write to no item appears.
TEST_F(SetStartupTest, FileSystemFailuresAreReported) {
  using Call = base::FaultyFileSystem::Call;
  const struct {
    bool enabled;
    Call call;
    int nth;  // the first open reads what stands at the path
  } cases[] = {{true, Call::kMkdir, 1}, {true, Call::kOpen, 2}, {true, Call::kWrite, 1}, {false, Call::kRemove, 1}};
  for (const auto& c : cases) {
    base::RemoveTree(home.Join("config"));
    if (!c.enabled) {
      ASSERT_TRUE(SetStartup(true, "/d", {}).ok());
    }
    base::FaultyFileSystem fs;
    fs.FailNth(c.call, c.nth, ENOSPC);
    base::Error err = SetStartup(c.enabled, "/d", {}, fs);
    EXPECT_TRUE(err.Has(ENOSPC)) << static_cast<int>(c.call) << ": " << err.Message();
    if (c.call != Call::kWrite) {
      EXPECT_EQ(StartupEnabled(fs), !c.enabled) << static_cast<int>(c.call);
    }
  }
}

}  // namespace
}  // namespace corvellan::desktop
