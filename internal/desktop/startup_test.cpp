#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/base/context.h"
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

// The quoting of the command line, then the string escaping of the whole value: a backslash in an
// argument is written as four, a line feed and a tab as escapes.
TEST(StartupContentTest, DesktopEntry) {
  EXPECT_EQ(StartupContent("linux", "/opt/corvellan", "/home/a/$HOME 100%", {"--x=\"q\" `c` \\", "a\tb\nc"}),
            "[Desktop Entry]\n"
            "# Corvellan managed startup\n"
            "Type=Application\n"
            "Name=Corvellan\n"
            R"(Exec="/opt/corvellan" "--no-browser" "--data-dir" "/home/a/\\$HOME 100%%" )"
            R"("--x=\\"q\\" \\`c\\` \\\\" "a\tb\nc")"
            "\n"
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

// Another program's entry, or a link to /dev/null or a FIFO that someone put there to keep the item off.
TEST_F(SetStartupTest, UnmanagedEntryIsPreserved) {
  const std::string mine = "[Desktop Entry]\nExec=/usr/bin/my-own-thing\n";
  const std::function<void()> unmanaged[] = {
      [&] { base::WriteTestFile(path, mine); },
      [&] { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); },
      [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
  };
  for (const auto& make : unmanaged) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700).ok());
    make();
    auto before = base::Lstat(path);
    ASSERT_TRUE(before.ok());
    for (bool enabled : {true, false}) {
      base::Error err = SetStartup(enabled, "/d", {});
      EXPECT_EQ(err.Message(), "já existe uma configuração de inicialização não gerenciada; ela foi preservada");
      auto after = base::Lstat(path);
      ASSERT_TRUE(after.ok());
      EXPECT_TRUE(after->SameVersion(*before));
    }
    if (before->IsRegular()) {
      EXPECT_EQ(base::ReadTestFile(path), mine);
    }
    EXPECT_FALSE(StartupEnabled());
    ASSERT_TRUE(base::Remove(path).ok());
  }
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

// Data directories with a character that the entry's string escaping or its quoting must carry.
const struct OddDir {
  const char* name;
  std::string dir;
  // systemd's generator un-escapes each argument once more after splitting the line, which the desktop
  // entry rules do not do, and so refuses an argument that ends in a backslash.
  bool systemdReads = true;
} kOddDirs[] = {
    {"space", "/dados/com espaço"},
    {"percent", "/dados/100%d %%"},
    {"double quote", "/dados/\"aspas\""},
    {"dollar", "/dados/$HOME"},
    {"backquote", "/dados/`id`"},
    {"backslash", "/dados/a\\b\\\\n"},
    {"final backslash", "/dados/fim\\", false},
    {"line feed", "/dados/linha\nnova"},
    {"tab", "/dados/a\tb"},
    {"carriage return", "/dados/a\rb"},
};

// The login item's readers, run for real on the entry the program wrote. Each case also passes its folder as
// an extra argument, so arguments after the data directory are checked too.
class StartupReadersTest : public SetStartupTest {
 protected:
  // A copy of the written entry at <root>/autostart/com.corvellan.app.desktop whose program is a stub that
  // records its arguments, one per NUL, in <root>/args.
  std::string copyWithStub(const std::string& written, const std::string& root) {
    std::string stub = base::JoinPath(root, "stub");
    base::WriteTestFile(stub, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + root +
                                  "/args.tmp' && mv '" + root + "/args.tmp' '" + root + "/args'\n");
    EXPECT_EQ(::chmod(stub.c_str(), 0755), 0);
    const std::string program = "Exec=\"" + base::ExecutablePath() + "\" ";
    std::string copy = written;
    size_t at = copy.find(program);
    EXPECT_NE(at, std::string::npos) << written;
    if (at != std::string::npos) copy.replace(at, program.size(), "Exec=\"" + stub + "\" ");
    std::string entry = base::JoinPath(root, "autostart/com.corvellan.app.desktop");
    base::WriteTestFile(entry, copy);
    return entry;
  }
};

TEST_F(StartupReadersTest, GLibLaunchGivesBackTheWrittenArguments) {
  const std::string gio = base::LookPath("gio");
  ASSERT_FALSE(gio.empty()) << "gio (libglib2.0-bin) is needed";
  for (const auto& c : kOddDirs) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> extra = {"--keep-recordings=" + c.dir};
    base::Error err = SetStartup(true, c.dir, extra);
    ASSERT_TRUE(err.ok()) << err.Message();
    std::string root = home.Join(std::string("gio-") + c.name);
    std::string entry = copyWithStub(base::ReadTestFile(path), root);

    base::ProcessOptions launch;
    launch.path = gio;
    launch.args = {"launch", entry};
    launch.keepStderr = true;
    auto run = base::RunProcess(base::Context::Background(), launch);
    if (!run.ok()) {
      ADD_FAILURE() << run.error().Message();
      continue;
    }
    // The stub may still be running when gio returns; it publishes its record by a rename.
    std::string args = base::JoinPath(root, "args");
    for (int i = 0; i < 3000 && !base::Exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string recorded = base::ReadTestFile(args);
    std::vector<std::string> got;
    for (size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1) {
      got.push_back(recorded.substr(start, end - start));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"--no-browser", "--data-dir", c.dir, extra[0]}));
  }
}

TEST_F(StartupReadersTest, SystemdGeneratorMakesAUnit) {
  std::string generator;
  for (const char* dir : {"/usr/lib/systemd/user-generators", "/lib/systemd/user-generators"}) {
    std::string candidate = base::JoinPath(dir, "systemd-xdg-autostart-generator");
    if (base::Exists(candidate)) generator = candidate;
  }
  if (generator.empty()) GTEST_SKIP() << "systemd-xdg-autostart-generator is not installed";
  for (const auto& c : kOddDirs) {
    if (!c.systemdReads) continue;
    SCOPED_TRACE(c.name);
    base::Error err = SetStartup(true, c.dir, {"--keep-recordings=" + c.dir});
    ASSERT_TRUE(err.ok()) << err.Message();
    std::string root = home.Join(std::string("systemd-") + c.name);
    copyWithStub(base::ReadTestFile(path), root);
    std::string units = base::JoinPath(root, "units");
    ASSERT_TRUE(base::MkdirAll(units, 0700).ok());

    base::ProcessOptions generate;
    generate.path = generator;
    generate.args = {units, units, units};
    // Only this entry: no system-wide autostart folder.
    generate.env = std::vector<std::string>{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + root,
                                            "XDG_CONFIG_DIRS=" + home.Join("none"), "SYSTEMD_LOG_LEVEL=debug"};
    generate.keepStderr = true;
    auto run = base::RunProcess(base::Context::Background(), generate);
    if (!run.ok()) {
      ADD_FAILURE() << run.error().Message();
      continue;
    }
    EXPECT_TRUE(base::Exists(base::JoinPath(units, "app-com.corvellan.app@autostart.service"))) << run->err;
  }
}

// What a desktop entry cannot hold at all (control characters, text that is not UTF-8) is refused, in any
// argument, and nothing is written; an item already there stays as it was.
TEST_F(SetStartupTest, UnwritableArgumentsAreRefused) {
  ASSERT_TRUE(SetStartup(true, "/antes", {}).ok());
  const std::string before = base::ReadTestFile(path);
  const struct {
    const char* name;
    std::string dataDir;
    std::vector<std::string> extra;
  } cases[] = {
      {"bell", "/dados/a\ab", {}},
      {"nul", std::string("/dados/a\0b", 10), {}},
      {"delete", "/dados/a\x7F", {}},
      {"not UTF-8", "/dados/\xff", {}},
      {"in an extra argument", "/dados", {"--keep-recordings=/m\x1b[1m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = SetStartup(true, c.dataDir, c.extra);
    EXPECT_EQ(err.Message(),
              "o início automático não aceita caminhos ou endereços com caracteres de controle ou texto que não "
              "seja UTF-8 válido");
    EXPECT_EQ(base::ReadTestFile(path), before);
  }
  ASSERT_TRUE(SetStartup(false, "/antes", {}).ok());
  EXPECT_FALSE(SetStartup(true, "/dados/\xff", {}).ok());
  EXPECT_FALSE(base::Exists(path));
}

}  // namespace
}  // namespace corvellan::desktop
