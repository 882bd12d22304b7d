#include "internal/syncer/names.h"


#include <cstdint>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/syncer/context_reader.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

namespace {

// Longest name, without its extension, in UTF-16 code units: the unit the recorder's file system counts.
constexpr size_t kMaxNameUnits = 190;
constexpr std::string_view kFallbackName = "Shiur";
constexpr std::string_view kForbidden = "<>:\"/\\|?*";

bool IsForbidden(int cp) {
  return (cp >= 0 && cp < 0x80 && kForbidden.find(static_cast<char>(cp)) != std::string_view::npos) ||
         cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Unicode white space as the trim of a title understands it.
bool IsSpace(int cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The last character of `s` (an invalid byte counts as one character), with its length in bytes.
int LastRune(std::string_view s, size_t* len) {
  // A valid sequence is at most 4 bytes long; try the longest candidate start first.
  for (size_t n = s.size() < 4 ? s.size() : 4; n > 1; --n) {
    size_t got;
    int cp = base::DecodeRune(s, s.size() - n, &got);
    if (cp >= 0 && got == n) {
      *len = n;
      return cp;
    }
  }
  *len = 1;
  size_t got;
  return base::DecodeRune(s, s.size() - 1, &got);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    if (!IsSpace(base::DecodeRune(s, 0, &len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t len;
    if (!IsSpace(LastRune(s, &len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view TrimSpacesAndStops(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '.')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 in any letter case. Only ASCII letters upper-case to the letters
// of these names (the dotless i and the long s map to I and S, which none of them holds), so an ASCII
// comparison gives the same answer as a full Unicode one.
bool IsReservedDevice(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// From the last "." of the last path element; empty when there is none.
std::string_view Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

bool ValidFileName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  for (char c : name) {
    if (kForbidden.find(c) != std::string_view::npos) return false;
  }
  auto outer = [](char c) { return c == ' ' || c == '.'; };
  return !outer(name.front()) && !outer(name.back());
}

}  // namespace

std::string RecordingName(std::string_view title, std::string_view extension) {
  std::string_view rest = TrimSpace(title);
  std::string name;
  size_t units = 0;
  size_t i = 0;
  while (i < rest.size()) {
    size_t len;
    int cp = base::DecodeRune(rest, i, &len);
    i += len;
    if (cp < 0) cp = 0xFFFD;
    if (IsForbidden(cp)) cp = '-';
    units += cp >= 0x10000 ? 2 : 1;
    // The character that would cross the bound is left out, and so is everything after it.
    if (units > kMaxNameUnits) break;
    base::AppendRune(&name, cp);
  }
  std::string result(TrimSpacesAndStops(name));
  if (result.empty()) result = kFallbackName;
  if (IsReservedDevice(std::string_view(result).substr(0, result.find('.')))) result.insert(0, "_");
  result.append(extension);
  return result;
}

base::Error ApplyRecordingName(const base::Context& ctx, const std::string& root, const std::string& rel,
                               const std::string& sha256, const std::string& name, base::FileSystem& fs) {
  using base::Error;
  if (!validRelativePath(rel)) return Error::New("caminho de gravação inválido");
  if (!ValidFileName(name)) return Error::New("nome de gravação inválido");
  std::string_view extension = Extension(name);
  if (!base::json::EqualFold(Extension(rel), extension)) {
    return Error::New("renomear não pode mudar o formato do áudio");
  }
  std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
  if (RecordingName(stem, extension) != name) return Error::New("o nome não é compatível com o gravador");

  auto absolute = base::AbsPath(root);
  if (!absolute.ok()) return absolute.error();
  auto resolvedRoot = fs.RealPath(*absolute);
  if (!resolvedRoot.ok()) return resolvedRoot.error();
  std::string source = base::JoinPath(*resolvedRoot, rel);
  // A link anywhere below the root could make the rename act on a file outside the recorder.
  auto resolvedSource = fs.RealPath(source);
  if (!resolvedSource.ok()) return resolvedSource.error();
  if (*resolvedSource != source) return Error::New("links simbólicos não podem ser renomeados");

  // kNonBlock keeps a FIFO from stalling the device loop in open; it changes nothing for a regular file.
  auto file = fs.Open(source, base::OpenFlags::kRead | base::OpenFlags::kNonBlock);
  if (!file.ok()) return file.error();
  auto before = file->Stat();
  if (!before.ok()) return before.error();
  if (!before->IsRegular()) return Error::New("a origem não é uma gravação regular");

  base::Digest digest(base::Digest::Algorithm::kSha256);
  contextReader reader(ctx, *file);
  auto read = digestReader(reader, digest);
  if (!read.ok()) return read.error();
  if (Error err = file->Close()) return err;
  if (digest.FinishHex() != sha256) {
    return Error::New("o conteúdo não corresponde ao shiur; nenhum nome foi alterado");
  }

  auto after = fs.Stat(source);
  if (!after.ok()) return after.error();
  if (!after->SameVersion(*before)) return Error::New("o arquivo mudou durante a conferência");

  std::string target = base::JoinPath(base::DirName(source), name);
  if (target == source) return {};
  if (Error err = ctx.Err()) return err;
  return fs.RenameNoReplace(source, target);
}

}  // namespace corvellan::syncer
