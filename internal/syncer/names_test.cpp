/*
 * Tests for recorder file names and for the verified rename. A table drives RecordingName through
 * forbidden characters, reserved device names, trimming, invalid UTF-8 and the 190-unit bound. A
 * fixture writes one recording, REC/a.MP3, into a temporary folder and calls ApplyRecordingName
 * with that file's SHA-256. Those tests check that every refusal leaves the folder as it was, that
 * an existing file is never replaced, how links are treated, that system errors pass up unchanged,
 * and that a cancelled context stops the rename. renameNoReplace is also exercised on its own.
 */
#include "internal/syncer/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/rename.h"

namespace corvellan::syncer {
namespace {

std::string Repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.append(unit);
  return out;
}

// Each case gives a title, an extension and the exact expected name. Trimming runs before the
// length cut and again after it, so "..con" loses its stops and then gains "_" as a device name,
// while "aux.mp3" is checked only up to its first dot.
TEST(RecordingNameTest, Table) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    std::string title;
    std::string extension;
    std::string want;
  } cases[] = {
      {"Aula: parte 1/2", ".mp3", "Aula- parte 1-2.mp3"},
      {"<>:\"/\\|?*", "", "---------"},
      {"con", ".MP3", "_con.MP3"},
      {"lpt9.notas", "", "_lpt9.notas"},
      {"Com1", ".wav", "_Com1.wav"},
      {"aux.mp3", ".wav", "_aux.mp3.wav"},
      {"COM0", "", "COM0"},
      {"NULO", "", "NULO"},
      {"lpt10", "", "lpt10"},
      {"..con", "", "_con"},
      {"  ..  ", ".mp3", "Shiur.mp3"},
      {"", ".mp3", "Shiur.mp3"},
      {"\t\n", "", "Shiur"},
      // White space inside becomes "-" when it is a control character; at the ends it is trimmed.
      {"a\tb\nc", "", "a-b-c"},
      {"\tab\n", "", "ab"},
      {"\xC2\xA0\xE3\x80\x80t\xC3\xADtulo\xE2\x80\x83\xE2\x80\xA8", "", "t\xC3\xADtulo"},
      {"\xC2\x85x\xC2\x85", "", "x"},
      // Controls of the Latin-1 range inside; characters above U+00FF stay, format characters included.
      {"a\x7F" "b\xC2\x9F" "c", "", "a-b-c"},
      {"a\x01" "b", "", "a-b"},
      {"a\xC2\xAD" "b\xE2\x80\x8B" "c\xEF\xBB\xBF", "", "a\xC2\xAD" "b\xE2\x80\x8B" "c\xEF\xBB\xBF"},
      {"x\xE1\xA0\x8E", "", "x\xE1\xA0\x8E"},  // U+180E is not white space
      // A byte that begins no valid sequence reads as U+FFFD.
      {"a\xFF" "b", "", "a\xEF\xBF\xBD" "b"},
      {"\xC3", ".mp3", "\xEF\xBF\xBD.mp3"},
      // The extension is appended as it is.
      {"x", ".m:p/3 ", "x.m:p/3 "},
      // Length bound: 190 UTF-16 units without the extension.
      {Repeat("a", 200), ".mp3", Repeat("a", 190) + ".mp3"},
      {Repeat(emoji, 100), "", Repeat(emoji, 95)},
      {Repeat("a", 189) + emoji + "b", "", Repeat("a", 189)},
      {Repeat("a", 188) + " .bcd", "", Repeat("a", 188)},
      {Repeat(".", 200) + "x", "", "Shiur"},
  };
  // The title is streamed on failure because several titles hold invalid or invisible bytes that
  // would be hard to spot otherwise.
  for (const auto& c : cases) {
    EXPECT_EQ(RecordingName(c.title, c.extension), c.want) << "title: " << c.title;
  }
}

// Each test starts from a fresh temporary folder holding only REC/a.MP3.
class ApplyRecordingNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::WriteTestFile(dir_.Join("REC/a.MP3"), kContent);
  }

  // An empty `sha` means the fixture's own digest, so this helper can never pass an empty digest
  // through.
  base::Error Apply(const std::string& rel, const std::string& name, const std::string& sha = "") {
    return ApplyRecordingName(base::Context::Background(), dir_.path(), rel, sha.empty() ? sha_ : sha, name);
  }

  // 100003 bytes, so the digest covers a file that is much larger than a single small read.
  const std::string kContent = std::string(100000, 'r') + "end";
  // This member is declared after kContent, so kContent is already built when its hash is taken.
  const std::string sha_ = base::Sha256Hex(kContent);
  base::TempDir dir_;
};

TEST_F(ApplyRecordingNameTest, RenamesAfterProvingTheContent) {
  // Only the letter case of the extension differs: still the same format.
  ASSERT_TRUE(Apply("REC/a.MP3", "Aula 1.mp3").ok());
  // The file moves rather than being copied: the old name must be gone.
  EXPECT_FALSE(base::Exists(dir_.Join("REC/a.MP3")));
  EXPECT_EQ(base::ReadTestFile(dir_.Join("REC/Aula 1.mp3")), kContent);
}

// When the target equals the source, the digest is still checked before the early success, so a
// wrong hash fails even though nothing would have moved.
TEST_F(ApplyRecordingNameTest, SameNameVerifiesWithoutRenaming) {
  base::Error wrong = Apply("REC/a.MP3", "a.MP3", base::Sha256Hex("other"));
  EXPECT_EQ(wrong.Message(), "o conteúdo não corresponde ao shiur; nenhum nome foi alterado");
  ASSERT_TRUE(Apply("REC/a.MP3", "a.MP3").ok());
  EXPECT_EQ(base::ReadTestFile(dir_.Join("REC/a.MP3")), kContent);
}

TEST_F(ApplyRecordingNameTest, RefusalsLeaveTheFileAlone) {
  // Refusals come in order of the checks: path, name syntax, extension, compatibility, content.
  // Compatibility means RecordingName(stem, extension) must give the name back unchanged. For
  // example, "CON.mp3" would become "_CON.mp3", and 191 a's would be cut to 190.
  struct Case {
    std::string rel;
    std::string name;
    std::string want;
  } cases[] = {
      {"", "b.MP3", "caminho de gravação inválido"},
      {"/REC/a.MP3", "b.MP3", "caminho de gravação inválido"},
      {"REC/a.MP3/", "b.MP3", "caminho de gravação inválido"},
      {"REC//a.MP3", "b.MP3", "caminho de gravação inválido"},
      {"./REC/a.MP3", "b.MP3", "caminho de gravação inválido"},
      {"REC/../REC/a.MP3", "b.MP3", "caminho de gravação inválido"},
      {".", "b.MP3", "caminho de gravação inválido"},
      {"REC\\a.MP3", "b.MP3", "caminho de gravação inválido"},
      {"REC/a\xFF.MP3", "b.MP3", "caminho de gravação inválido"},
      {"REC/a.MP3", "", "nome de gravação inválido"},
      {"REC/a.MP3", "b.MP3 ", "nome de gravação inválido"},
      {"REC/a.MP3", " b.MP3", "nome de gravação inválido"},
      {"REC/a.MP3", ".b.MP3", "nome de gravação inválido"},
      {"REC/a.MP3", "b:c.MP3", "nome de gravação inválido"},
      {"REC/a.MP3", "x/b.MP3", "nome de gravação inválido"},
      {"REC/a.MP3", "..", "nome de gravação inválido"},
      {"REC/a.MP3", "b.wav", "renomear não pode mudar o formato do áudio"},
      {"REC/a.MP3", "b", "renomear não pode mudar o formato do áudio"},
      {"REC/a.MP3", "CON.mp3", "o nome não é compatível com o gravador"},
      {"REC/a.MP3", "lpt1.x.mp3", "o nome não é compatível com o gravador"},
      {"REC/a.MP3", "a\tb.mp3", "o nome não é compatível com o gravador"},
      {"REC/a.MP3", "\xC2\xA0" "b.mp3", "o nome não é compatível com o gravador"},
      {"REC/a.MP3", Repeat("a", 191) + ".mp3", "o nome não é compatível com o gravador"},
      {"REC/a.MP3", "b.MP3", "o conteúdo não corresponde ao shiur; nenhum nome foi alterado"},
  };
  for (const auto& c : cases) {
    // Only the content case gets a foreign digest. Every other case uses the true digest, so it
    // can fail only for its stated reason.
    std::string sha = c.want.starts_with("o conteúdo") ? base::Sha256Hex("something else") : sha_;
    base::Error err = Apply(c.rel, c.name, sha);
    EXPECT_EQ(err.Message(), c.want) << c.rel << " -> " << c.name;
    // These refusals are new errors that wrap nothing.
    EXPECT_TRUE(err.Cause().ok()) << "no cause is appended";
  }
  // After every refusal, the folder must still hold just the original file.
  auto names = base::ReadDir(dir_.Join("REC"));
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "a.MP3");
  // 190 units is still a fine name.
  EXPECT_TRUE(Apply("REC/a.MP3", Repeat("a", 190) + ".mp3").ok());
}

// The taken name must produce an EEXIST error, and both files must keep their bytes.
TEST_F(ApplyRecordingNameTest, NeverReplacesAnExistingFile) {
  base::WriteTestFile(dir_.Join("REC/b.mp3"), "another recording");
  base::Error err = Apply("REC/a.MP3", "b.mp3");
  EXPECT_EQ(err.Message(), "file exists");
  EXPECT_TRUE(err.Has(EEXIST));
  EXPECT_EQ(base::ReadTestFile(dir_.Join("REC/a.MP3")), kContent);
  EXPECT_EQ(base::ReadTestFile(dir_.Join("REC/b.mp3")), "another recording");
}

// A link to the file and a linked folder on the path both resolve to something other than the
// joined path, so both are refused.
TEST_F(ApplyRecordingNameTest, LinksBelowTheRootAreRefused) {
  ASSERT_EQ(::symlink(dir_.Join("REC/a.MP3").c_str(), dir_.Join("REC/link.MP3").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("REC").c_str(), dir_.Join("alias").c_str()), 0);
  EXPECT_EQ(Apply("REC/link.MP3", "b.MP3").Message(), "links simbólicos não podem ser renomeados");
  EXPECT_EQ(Apply("alias/a.MP3", "b.MP3").Message(), "links simbólicos não podem ser renomeados");
  EXPECT_TRUE(base::Exists(dir_.Join("REC/a.MP3")));

  // The root itself may be reached through a link.
  base::TempDir other;
  // The root is resolved before rel is joined to it, so a link at the root itself is accepted.
  std::string rootLink = other.Join("recorder");
  ASSERT_EQ(::symlink(dir_.path().c_str(), rootLink.c_str()), 0);
  ASSERT_TRUE(ApplyRecordingName(base::Context::Background(), rootLink, "REC/a.MP3", sha_, "b.MP3").ok());
  EXPECT_TRUE(base::Exists(dir_.Join("REC/b.MP3")));
}

// A missing source keeps its errno.
TEST_F(ApplyRecordingNameTest, SystemErrorsPassUpUnchanged) {
  base::Error missing = Apply("REC/gone.MP3", "b.MP3");
  EXPECT_TRUE(missing.Has(ENOENT));

  ASSERT_EQ(::mkdir(dir_.Join("REC/folder.MP3").c_str(), 0700), 0);
  EXPECT_EQ(Apply("REC/folder.MP3", "b.MP3").Message(), "a origem não é uma gravação regular");

  // The source is opened with kNonBlock, so open on the FIFO returns at once and the stat check
  // can reject it.
  ASSERT_EQ(::mkfifo(dir_.Join("REC/pipe.MP3").c_str(), 0600), 0);
  EXPECT_EQ(Apply("REC/pipe.MP3", "b.MP3").Message(), "a origem não é uma gravação regular");
}

// The context is cancelled before the call. Whichever step sees this first, the error must carry
// kCanceled and neither name may change.
TEST_F(ApplyRecordingNameTest, CancellationStopsBeforeAnyChange) {
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  base::Error err = ApplyRecordingName(ctx, dir_.path(), "REC/a.MP3", sha_, "b.MP3");
  EXPECT_TRUE(err.Has(base::Tag::kCanceled));
  EXPECT_TRUE(base::Exists(dir_.Join("REC/a.MP3")));
  EXPECT_FALSE(base::Exists(dir_.Join("REC/b.MP3")));
}

// renameNoReplace refuses an occupied target without touching either file, moves to a free one,
// and reports a missing source.
TEST(RenameNoReplaceTest, MovesOrFailsWithoutChange) {
  base::TempDir dir;
  base::WriteTestFile(dir.Join("a"), "A");
  base::WriteTestFile(dir.Join("b"), "B");
  base::Error exists = renameNoReplace(dir.Join("a"), dir.Join("b"));
  EXPECT_EQ(exists.Message(), "file exists");
  EXPECT_EQ(base::ReadTestFile(dir.Join("a")), "A");
  EXPECT_EQ(base::ReadTestFile(dir.Join("b")), "B");

  ASSERT_TRUE(renameNoReplace(dir.Join("a"), dir.Join("c")).ok());
  EXPECT_FALSE(base::Exists(dir.Join("a")));
  EXPECT_EQ(base::ReadTestFile(dir.Join("c")), "A");

  base::Error missing = renameNoReplace(dir.Join("a"), dir.Join("d"));
  EXPECT_EQ(missing.Message(), "no such file or directory");
}

}  // namespace
}  // namespace corvellan::syncer
