/*
 * Tests the real-file-system helpers, each in its own temporary folder: TempFile cleanup and
 * handover, exclusive creation, stat fields and read limits, the path text helpers and MkdirAll.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace corvellan::base {
namespace {

// The first block drops the TempFile unrenamed, which must leave the folder empty; the second
// renames it, which must leave only the target.
TEST(FilesTest, TempFileIsRemovedUnlessMoved) {
  TempDir dir;
  std::string kept;
  {
    auto temp = TempFile::Create(dir.path(), ".corvellan-");
    ASSERT_TRUE(temp.ok());
    // The mask keeps the permission bits only, dropping the file type bits.
    EXPECT_EQ(Stat(temp->path())->mode & 07777, 0600u);
    ASSERT_TRUE(temp->file().WriteAll("data").ok());
  }
  EXPECT_TRUE(ReadDir(dir.path())->empty());
  {
    auto temp = TempFile::Create(dir.path(), ".x-");
    ASSERT_TRUE(temp->file().WriteAll("kept").ok());
    ASSERT_TRUE(temp->RenameOnto(dir.path() + "/target").ok());
  }
  EXPECT_EQ(*ReadFile(dir.path() + "/target", 100), "kept");
  EXPECT_EQ(ReadDir(dir.path())->size(), 1u);
}

TEST(FilesTest, ExclusiveCreationNeverReplaces) {
  TempDir dir;
  std::string path = dir.path() + "/m";
  ASSERT_TRUE(File::CreateExclusive(path, 0600).ok());
  auto again = File::CreateExclusive(path, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Has(EEXIST));
}

TEST(FilesTest, StatReportsIdentityAndTimes) {
  TempDir dir;
  std::string path = dir.path() + "/f";
  WriteTestFile(path, "12345");
  ASSERT_TRUE(SetModTime(path, 1000, 5).ok());
  auto info = Stat(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->mtimeSec, 1000);
  EXPECT_EQ(info->mtimeNsec, 5);
  EXPECT_TRUE(info->SameVersion(*Stat(path)));
  auto missing = Stat(dir.path() + "/none");
  EXPECT_TRUE(missing.error().Has(Tag::kNotExist));
  // The file holds 5 bytes: ReadFile with limit 4 fails, while ReadAtMost returns the first 4.
  EXPECT_FALSE(ReadFile(path, 4).ok());
  EXPECT_EQ(*ReadAtMost(path, 4), "1234");
}

TEST(FilesTest, PathHelpers) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("/a"), "/");
  EXPECT_EQ(DirName("a"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(AbsPath("/x/../y").value(), "/y");
}

TEST(FilesTest, MkdirAllCreatesParentsWithMode) {
  TempDir dir;
  std::string path = dir.path() + "/a/b/c";
  ASSERT_TRUE(MkdirAll(path, 0700).ok());
  EXPECT_EQ(Stat(path)->mode & 07777, 0700u);
  EXPECT_TRUE(MkdirAll(path, 0700).ok());
  WriteTestFile(dir.path() + "/file", "x");
  // A regular file in the way fails rather than counting as an existing folder.
  EXPECT_FALSE(MkdirAll(dir.path() + "/file", 0700).ok());
}

}  // namespace
}  // namespace corvellan::base
