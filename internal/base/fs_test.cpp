/*
 * Checks the file system layer against the real disk. It confirms that OpenFlags turn into the
 * system's own open flags, and that the real FileSystem creates, lists, stats, renames and removes
 * entries with the system's own errors. It also confirms that both whole-file reads refuse
 * anything but a regular file. Each test works in a fresh TempDir through RealFileSystem(), so no
 * faults stand between the calls and the disk.
 */
#include "internal/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace corvellan::base {
namespace {

// Each case pairs an OpenFlags combination with the flags the system's open should get;
// close-on-exec is absent from every expectation because File::Open adds it, not SystemOpenFlags.
TEST(FileSystemTest, OpenFlagsMapToTheSystemsOwn) {
  using F = OpenFlags;
  struct Case {
    OpenFlags flags;
    int system;
  } cases[] = {
      {F::kRead, O_RDONLY},
      {F::kRead | F::kNoFollow | F::kNonBlock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK},
      {F::kWrite | F::kCreate | F::kTruncate, O_WRONLY | O_CREAT | O_TRUNC},
      {F::kReadWrite | F::kCreate | F::kExclusive | F::kNoFollow, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW},
      {F::kRead | F::kDirectory, O_RDONLY | O_DIRECTORY},
  };
  // The raw flag bits are streamed into the message so that a failure shows which case did not
  // match.
  for (const Case& c : cases) EXPECT_EQ(SystemOpenFlags(c.flags), c.system) << static_cast<unsigned>(c.flags);
}

TEST(FileSystemTest, RealOneListsTypesAndRefusesToReplace) {
  TempDir dir;
  FileSystem& fs = RealFileSystem();
  ASSERT_TRUE(fs.MkdirAll(dir.Join("a/b"), 0700).ok());
  // MkdirAll has just made "a" as a missing parent of "a/b", so a plain Mkdir of "a" must fail
  // with EEXIST instead of succeeding.
  EXPECT_TRUE(fs.Mkdir(dir.Join("a"), 0700).Has(EEXIST));
  {
    // The exclusive create succeeds only because "f" is new; the identical open after this block
    // must fail with EEXIST.
    auto file = fs.Open(dir.Join("f"), OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive, 0600);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(fs.Write(*file, "data").ok());
    ASSERT_TRUE(fs.Sync(*file).ok());
  }
  EXPECT_TRUE(fs.Open(dir.Join("f"), OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive, 0600)
                  .error()
                  .Has(EEXIST));
  // The link's target "f" is relative and so resolves inside the temporary folder; the FIFO gives
  // ReadDir an entry that is neither file, folder nor link, expected as kOther.
  ASSERT_EQ(::symlink("f", dir.Join("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("p").c_str(), 0600), 0);
  std::map<std::string, EntryType> types;
  for (const DirEntry& e : *fs.ReadDir(dir.path())) types[e.name] = e.type;
  EXPECT_EQ(types, (std::map<std::string, EntryType>{{"a", EntryType::kDir},
                                                     {"f", EntryType::kFile},
                                                     {"l", EntryType::kSymlink},
                                                     {"p", EntryType::kOther}}));
  // Lstat sees the link itself while Stat follows it to the regular file; opening with kNoFollow
  // then fails with ELOOP because the last element is a link.
  EXPECT_TRUE(fs.Lstat(dir.Join("l"))->IsSymlink());
  EXPECT_TRUE(fs.Stat(dir.Join("l"))->IsRegular());
  EXPECT_TRUE(fs.Open(dir.Join("l"), OpenFlags::kRead | OpenFlags::kNoFollow).error().Has(ELOOP));

  ASSERT_TRUE(fs.Open(dir.Join("g"), OpenFlags::kWrite | OpenFlags::kCreate, 0600).ok());
  // RenameNoReplace onto the existing "f" must give the plain system text and leave "f" holding
  // "data"; the Rename after it replaces "f" with the empty "g".
  EXPECT_EQ(fs.RenameNoReplace(dir.Join("g"), dir.Join("f")).Message(), "file exists");
  EXPECT_EQ(*fs.ReadAtMost(dir.Join("f"), 100), "data");
  ASSERT_TRUE(fs.Rename(dir.Join("g"), dir.Join("f")).ok());
  EXPECT_EQ(*fs.ReadAtMost(dir.Join("f"), 100), "");
  EXPECT_TRUE(fs.SyncDir(dir.path()).ok());
  EXPECT_TRUE(fs.Remove(dir.Join("a/b")).ok());
  // Once "a/b" is gone, RemoveIfExists on it still succeeds while a plain Remove reports ENOENT.
  EXPECT_TRUE(fs.RemoveIfExists(dir.Join("a/b")).ok());
  EXPECT_TRUE(fs.Remove(dir.Join("a/b")).Has(ENOENT));
}

// A whole-file read takes only a regular file. A FIFO nobody writes to would hold the open for good, and a
// device may never end; both are refused at once, and a folder with the system's own error.
TEST(FileSystemTest, ReadsOnlyRegularFiles) {
  TempDir dir;
  FileSystem& fs = RealFileSystem();
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // The link names the FIFO by absolute path, so a read through it must be refused like the FIFO
  // itself rather than followed into a stalled open.
  ASSERT_EQ(::symlink(dir.Join("fifo").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_TRUE(fs.Mkdir(dir.Join("folder"), 0700).ok());
  WriteTestFile(dir.Join("file"), "dados");
  struct Case {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {dir.Join("file"), ""},
      {dir.Join("fifo"), "read " + dir.Join("fifo") + ": not a regular file"},
      {dir.Join("link"), "read " + dir.Join("link") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir.Join("folder"), "read " + dir.Join("folder") + ": is a directory"},
  };
  for (const Case& c : cases) {
    // Both whole-file reads run on every case with a 100-byte limit, which the five bytes of
    // "dados" fit.
    for (auto read : {&FileSystem::ReadFile, &FileSystem::ReadAtMost}) {
      auto data = (fs.*read)(c.path, 100);
      if (c.error.empty()) {
        ASSERT_TRUE(data.ok()) << data.error().Message();
        EXPECT_EQ(*data, "dados");
      } else {
        ASSERT_FALSE(data.ok()) << c.path;
        EXPECT_EQ(data.error().Message(), c.error);
        // Exactly one marker holds per failure: the FIFO, the link and /dev/zero carry
        // kNotRegular, while the folder carries EISDIR instead.
        EXPECT_EQ(data.error().Has(kNotRegular), !data.error().Has(EISDIR));
      }
    }
  }
}

}  // namespace
}  // namespace corvellan::base
