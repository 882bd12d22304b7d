/*
 * Tests marker reading and registration against real temporary folders, plus the listing of
 * mounted volumes and the suggestion of the recorder among them. Register tests also check the
 * bytes and mode of the written file, and one swaps in a file system that fails chosen calls.
 * VolumesTest points the volume folders at its own temporary folder in SetUp and clears them in
 * TearDown, so each test sees only the entries it built.
 */
#include "internal/syncer/recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/faulty_fs_testing.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/volumes.h"

namespace corvellan::syncer {
namespace {

using base::ReadTestFile;
using base::TempDir;
using base::WriteTestFile;

// Exactly the 48 characters ReadMarker demands, and 'c' is a hex digit, so the ID also decodes.
const std::string kId(48, 'c');

// Built by plain concatenation with no escaping, so `id` and `name` must hold no quote or
// backslash; `version` can be set out of range to reach the version check.
std::string markerText(const std::string& id, const std::string& name = "R", int64_t version = 1) {
  return R"({"version":)" + std::to_string(version) + R"(,"id":")" + id + R"(","name":")" + name + R"("})";
}

TEST(ReadMarkerTest, Validation) {
  // Padded with trailing spaces to exactly 4096 bytes, the largest size ReadMarker accepts; one
  // more space gives 4097 bytes and the size error.
  std::string exact = markerText(kId);
  exact.append(4096 - exact.size(), ' ');
  // Upper-case keys and an extra key still read as valid. The version 4294967297 is 2^32 + 1,
  // whose low 32 bits are 1, so it must still be refused. Per these cases, "null" and "{}" end in
  // the same error as a wrong version. The last ID passes the length check and fails only in hex
  // decoding, with that decoder's message.
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  } cases[] = {
      {markerText(kId), ""},
      {markerText(std::string(48, 'F')), ""},
      {R"({"VERSION":1,"ID":")" + kId + R"(","Name":"x","extra":[1]})", ""},
      {exact, ""},
      {exact + " ", "identificador muito grande"},
      {markerText(std::string(47, 'c')), "identificador inválido"},
      {markerText(std::string(49, 'c')), "identificador inválido"},
      {markerText(kId, "R", 2), "identificador inválido"},
      {markerText(kId, "R", 4294967297), "identificador inválido"},
      {"null", "identificador inválido"},
      {"{}", "identificador inválido"},
      {markerText(std::string(47, 'c') + "g"), "encoding/hex: invalid byte: U+0067"},
  };
  // A fresh TempDir for each case keeps one case's marker from being read by the next.
  for (const auto& c : cases) {
    TempDir root;
    WriteTestFile(root.Join(".corvellan.json"), c.text);
    auto marker = ReadMarker(root.path());
    if (c.error.empty()) {
      ASSERT_TRUE(marker.ok()) << marker.error().Message();
      EXPECT_EQ(marker->ID.size(), 48u);
    } else {
      ASSERT_FALSE(marker.ok()) << c.text;
      EXPECT_EQ(marker.error().Message(), c.error);
    }
  }
  // A marker is one value; anything after it means the file is damaged.
  for (const std::string& text : {markerText(kId) + "\n" + markerText(std::string(48, 'd')), markerText(kId) + " x"}) {
    TempDir root;
    WriteTestFile(root.Join(".corvellan.json"), text);
    auto marker = ReadMarker(root.path());
    ASSERT_FALSE(marker.ok()) << text;
    EXPECT_EQ(marker.error().Message().rfind("json: syntax error", 0), 0u) << marker.error().Message();
  }
  // A missing marker keeps the not-exist tag, a missing root folder fails, and truncated JSON
  // fails.
  TempDir empty;
  EXPECT_TRUE(ReadMarker(empty.path()).error().Has(base::Tag::kNotExist));
  EXPECT_FALSE(ReadMarker(empty.Join("none")).ok());
  WriteTestFile(empty.Join("bad/.corvellan.json"), "{\"id\":");
  EXPECT_FALSE(ReadMarker(empty.Join("bad")).ok());
}

// The name's <, > and & come out escaped in the written form and read back unchanged; the mode is
// compared after masking with 07777.
TEST(RegisterTest, CreatesMarkerInWrittenForm) {
  TempDir root;
  auto marker = Register(root.path(), "Gravador <Aulas> & Cia");
  ASSERT_TRUE(marker.ok()) << marker.error().Message();
  EXPECT_EQ(marker->Version, 1);
  EXPECT_EQ(marker->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string text = ReadTestFile(root.Join(".corvellan.json"));
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"id\": \"" + marker->ID +
                      "\",\n  \"name\": \"Gravador \\u003cAulas\\u003e \\u0026 Cia\"\n}");
  EXPECT_EQ(base::Stat(root.Join(".corvellan.json"))->mode & 07777, 0600u);
  auto again = ReadMarker(root.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Name, "Gravador <Aulas> & Cia");
}

TEST(RegisterTest, ExistingValidMarkerWinsAndIsUntouched) {
  TempDir root;
  std::string text = markerText(kId, "Original");
  WriteTestFile(root.Join(".corvellan.json"), text);
  auto marker = Register(root.path(), "Novo nome");
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(marker->ID, kId);
  EXPECT_EQ(marker->Name, "Original");
  EXPECT_EQ(ReadTestFile(root.Join(".corvellan.json")), text);
}

// ReadMarker fails on "{}", so Register goes on to the exclusive create, which meets the existing
// file and fails with EEXIST, leaving "{}" in place.
TEST(RegisterTest, DamagedMarkerIsNeverOverwritten) {
  TempDir root;
  WriteTestFile(root.Join(".corvellan.json"), "{}");
  auto marker = Register(root.path(), "x");
  ASSERT_FALSE(marker.ok());
  EXPECT_EQ(marker.error().Message(), "não foi possível criar o identificador no gravador: open " +
                                          root.Join(".corvellan.json") + ": file exists");
  EXPECT_TRUE(marker.error().Has(EEXIST));
  EXPECT_EQ(ReadTestFile(root.Join(".corvellan.json")), "{}");
}

// A file system without permission bits (FAT through a driver in user space answers ENOSYS) cannot set the
// marker's mode, and there the mode protects nothing; any other failure still fails and leaves no marker.
TEST(RegisterTest, PermissionBitsTheFileSystemCannotSetDoNotBlockRegistration) {
  // FailNth makes the first chmod fail with `errnum`, and Failed() == 1 confirms the fault was
  // hit. ENOSYS and EOPNOTSUPP are tolerated and register; EIO and EPERM fail and leave no marker
  // file.
  struct Case {
    int errnum;
    bool registers;
  } cases[] = {{ENOSYS, true}, {EOPNOTSUPP, true}, {EIO, false}, {EPERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::SysText(c.errnum));
    TempDir root;
    base::FaultyFileSystem fs;
    fs.FailNth(base::FaultyFileSystem::Call::kChmod, 1, c.errnum);
    auto marker = Register(root.path(), "Aulas", fs);
    EXPECT_EQ(fs.Failed(), 1);
    if (c.registers) {
      ASSERT_TRUE(marker.ok()) << marker.error().Message();
      auto again = ReadMarker(root.path());
      ASSERT_TRUE(again.ok()) << again.error().Message();
      EXPECT_EQ(again->ID, marker->ID);
      EXPECT_EQ(again->Name, "Aulas");
    } else {
      ASSERT_FALSE(marker.ok());
      EXPECT_TRUE(marker.error().Has(c.errnum));
      EXPECT_FALSE(base::Exists(root.Join(".corvellan.json")));
    }
  }
}

// The marker is read back only up to 4096 bytes, so a name that would make it longer is refused before
// anything is written: that marker would leave the recorder unrecognised and block every new registration.
TEST(RegisterTest, NameThatWouldMakeTheMarkerTooLongIsRefused) {
  // Size of the written marker with an empty name, so each case's name length sets the total size
  // exactly.
  const size_t overhead = encodeMarker(Marker{1, std::string(48, 'a'), ""}).size();
  struct Case {
    std::string name;
    size_t bytes;  // of the marker it would make
  } cases[] = {
      {std::string(4096 - overhead, 'a'), 4096},
      {std::string(4097 - overhead, 'a'), 4097},
      // The written form counts: "&" takes six bytes there.
      {std::string(667, '&'), overhead + 667 * 6},
      {std::string(668, '&'), overhead + 668 * 6},
  };
  ASSERT_EQ(overhead + 667 * 6, 4094u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempDir root;
    auto marker = Register(root.path(), c.name);
    if (c.bytes <= 4096) {
      ASSERT_TRUE(marker.ok()) << marker.error().Message();
      EXPECT_EQ(ReadTestFile(root.Join(".corvellan.json")).size(), c.bytes);
      auto again = ReadMarker(root.path());
      ASSERT_TRUE(again.ok()) << again.error().Message();
      EXPECT_EQ(again->Name, c.name);
    } else {
      ASSERT_FALSE(marker.ok());
      EXPECT_EQ(marker.error().Message(), "o nome do gravador é longo demais; escolha um nome mais curto");
      // Refused before the file is opened, so the root stays empty.
      EXPECT_TRUE(base::ReadDir(root.path())->empty());
    }
  }
}

// A plain file and a missing path both get the same message.
TEST(RegisterTest, RootMustBeAFolder) {
  TempDir dir;
  WriteTestFile(dir.Join("file"), "x");
  for (const std::string& root : {dir.Join("file"), dir.Join("missing")}) {
    EXPECT_EQ(Register(root, "x").error().Message(), "selecione a pasta raiz do gravador montado");
  }
}

class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetVolumeFolders({media.Join("user"), media.Join("run-user")}); }
  void TearDown() override { SetVolumeFolders({}); }
  TempDir media;
};

// Six folders under user plus Marked and Link under run-user make the 8 entries expected, with the
// hidden folder and the link included. As expected here, the model name is matched regardless of
// case and separators, a folder with a marker is suggested and takes its label from the marker's
// name, and other folders are labelled by their name.
TEST_F(VolumesTest, ListsEveryEntrySortedAndSuggestsTheModel) {
  for (const char* name : {"ws-883", "WS_883", "WS 88 3", "WS-884", ".hidden", "USB"}) {
    ASSERT_TRUE(base::MkdirAll(media.Join(std::string("user/") + name), 0755).ok());
  }
  ASSERT_TRUE(base::MkdirAll(media.Join("run-user/Marked"), 0755).ok());
  WriteTestFile(media.Join("run-user/Marked/.corvellan.json"), markerText(kId, ""));
  ASSERT_EQ(::symlink("/", media.Join("run-user/Link").c_str()), 0);

  std::vector<std::string> volumes = Volumes();
  std::vector<std::string> sorted = volumes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(volumes, sorted);
  EXPECT_EQ(volumes.size(), 8u);

  std::map<std::string, DeviceChoice> byName;
  for (const DeviceChoice& c : DeviceChoices()) byName[base::BaseName(c.Root)] = c;
  EXPECT_TRUE(byName["ws-883"].Suggested);
  EXPECT_TRUE(byName["WS_883"].Suggested);
  EXPECT_TRUE(byName["WS 88 3"].Suggested);
  EXPECT_FALSE(byName["WS-884"].Suggested);
  EXPECT_FALSE(byName["USB"].Suggested);
  EXPECT_EQ(byName["USB"].Label, "USB");
  EXPECT_TRUE(byName["Marked"].Suggested);
  EXPECT_EQ(byName["Marked"].Label, "");
  EXPECT_EQ(byName["Marked"].Root, media.Join("run-user/Marked"));
}

// A missing volume folder yields empty lists rather than an error.
TEST_F(VolumesTest, MissingFoldersGiveEmptyLists) {
  SetVolumeFolders({media.Join("nothing-here")});
  EXPECT_TRUE(Volumes().empty());
  EXPECT_TRUE(DeviceChoices().empty());
}

TEST(DeviceChoiceTest, UnicodeUpperCasingFindsTheToken) {
  EXPECT_TRUE(deviceChoice("/nowhere/x", "w\u017f883").Suggested);  // long s upper-cases to S
  EXPECT_FALSE(deviceChoice("/nowhere/x", "ws-88").Suggested);
}

}  // namespace
}  // namespace corvellan::syncer
