#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing.h"
#include "internal/syncer/names.h"
#include "internal/syncer/rename.h"

namespace corvellan::syncer {
namespace {

using base::ReadTestFile;
using base::TempDir;
using base::WriteTestFile;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = base::ReadDir(dir); entries.ok()) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The rename run through each of its forms on an ordinary file system, which knows the no-replace flag and
// tells names apart by letter case.
TEST(RenameNoReplaceTest, TwoSpellingsOfOneFileNeverReplaceAnother) {
  TempDir dir;
  WriteTestFile(dir.Join("a"), "A");
  // Two names of one file (same device and inode): the move through a temporary name is tried, its second
  // step finds the target and the first is undone.
  ASSERT_EQ(::link(dir.Join("a").c_str(), dir.Join("b").c_str()), 0);
  EXPECT_EQ(renameNoReplace(dir.Join("a"), dir.Join("b")).Message(), "file exists");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(base::Lstat(dir.Join("a"))->SameFile(*base::Lstat(dir.Join("b"))));
  // Two files that differ only in letter case stay two files.
  WriteTestFile(dir.Join("Aula.mp3"), "1");
  WriteTestFile(dir.Join("aula.mp3"), "1");
  EXPECT_EQ(renameNoReplace(dir.Join("aula.mp3"), dir.Join("Aula.mp3")).Message(), "file exists");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"Aula.mp3", "a", "aula.mp3", "b"}));
}

TEST(RenameNoReplaceTest, ClaimedFormMovesOrFailsWithoutChange) {
  TempDir dir;
  WriteTestFile(dir.Join("a"), "A");
  WriteTestFile(dir.Join("b"), "B");
  EXPECT_EQ(renameOverClaim(dir.Join("a"), dir.Join("b")).Message(), "file exists");
  EXPECT_EQ(ReadTestFile(dir.Join("a")), "A");
  EXPECT_EQ(ReadTestFile(dir.Join("b")), "B");

  ASSERT_TRUE(renameOverClaim(dir.Join("a"), dir.Join("c")).ok());
  EXPECT_EQ(ReadTestFile(dir.Join("c")), "A");
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"b", "c"}));

  // A failed rename leaves no claim behind.
  EXPECT_TRUE(renameOverClaim(dir.Join("a"), dir.Join("d")).Has(ENOENT));
  ASSERT_TRUE(base::MkdirAll(dir.Join("folder"), 0700).ok());
  EXPECT_FALSE(renameOverClaim(dir.Join("folder"), dir.Join("e")).ok());
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"b", "c", "folder"}));
}

// A FAT image mounted through FUSE, as a recorder's card: names are found in any letter case, and the file
// system refuses the no-replace flag.
class FatRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd = ::open("/dev/fuse", O_RDWR);
    if (fd < 0) GTEST_SKIP() << "/dev/fuse is not usable here: " << std::strerror(errno);
    ::close(fd);
    for (const char* tool : {"fusefat", "fusermount", "mkfs.vfat"}) {
      if (base::LookPath(tool).empty() && !base::Exists(std::string("/usr/sbin/") + tool) &&
          !base::Exists(std::string("/sbin/") + tool)) {
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
      }
    }
    image = dir.Join("card.img");
    root = dir.Join("card");
    ASSERT_TRUE(base::MkdirAll(root, 0700).ok());
    const std::string mkfs = base::Exists("/usr/sbin/mkfs.vfat") ? "/usr/sbin/mkfs.vfat" : "mkfs.vfat";
    ASSERT_EQ(std::system((mkfs + " -C '" + image + "' 4096 >/dev/null 2>&1").c_str()), 0);
    if (std::system(("fusefat -o rw+ '" + image + "' '" + root + "' >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << "fusefat could not mount a FAT image here";
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) {
      EXPECT_EQ(std::system(("fusermount -u '" + root + "'").c_str()), 0);
    }
  }

  TempDir dir;
  std::string image, root;
  bool mounted = false;
};

TEST_F(FatRecorderTest, CaseOnlyRenameTakesTheNewSpelling) {
  WriteTestFile(root + "/aula.mp3", "gravação");
  ASSERT_TRUE(renameNoReplace(root + "/aula.mp3", root + "/Aula.mp3").ok());
  EXPECT_EQ(names(root), (std::vector<std::string>{"Aula.mp3"}));
  EXPECT_EQ(ReadTestFile(root + "/Aula.mp3"), "gravação");

  // The name reconciliation's own call, on a recording inside a folder.
  const std::string content = "aula de terça";
  WriteTestFile(root + "/RECORDER/FOLDER_A/aula 2.MP3", content);
  ASSERT_TRUE(ApplyRecordingName(base::Context::Background(), root, "RECORDER/FOLDER_A/aula 2.MP3",
                                 base::Sha256Hex(content), "Aula 2.mp3")
                  .ok());
  EXPECT_EQ(names(root + "/RECORDER/FOLDER_A"), (std::vector<std::string>{"Aula 2.mp3"}));
}

TEST_F(FatRecorderTest, RenamesWithoutTheFlagAndNeverReplaces) {
  WriteTestFile(root + "/a.mp3", "A");
  WriteTestFile(root + "/b.mp3", "B");
  ASSERT_TRUE(renameNoReplace(root + "/a.mp3", root + "/c.mp3").ok());
  EXPECT_EQ(ReadTestFile(root + "/c.mp3"), "A");
  // Another file holds the name, in the same or another letter case.
  for (const char* taken : {"/b.mp3", "/B.MP3"}) {
    EXPECT_EQ(renameNoReplace(root + "/c.mp3", root + taken).Message(), "file exists") << taken;
  }
  EXPECT_EQ(names(root), (std::vector<std::string>{"b.mp3", "c.mp3"}));
  EXPECT_EQ(ReadTestFile(root + "/b.mp3"), "B");
  EXPECT_EQ(ReadTestFile(root + "/c.mp3"), "A");
  EXPECT_TRUE(renameNoReplace(root + "/missing.mp3", root + "/d.mp3").Has(ENOENT));
  EXPECT_EQ(names(root), (std::vector<std::string>{"b.mp3", "c.mp3"}));
}

}  // namespace
}  // namespace corvellan::syncer
