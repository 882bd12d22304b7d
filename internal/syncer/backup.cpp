#include "internal/syncer/backup.h"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/syncer/context_reader.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/staging.h"
#include "internal/syncer/store.h"
#include "internal/syncer/tags.h"

namespace corvellan::syncer {

namespace json = base::json;

namespace {

// Recorder files are opened without following a link in the last element, and without blocking: a file
// swapped for a link or a pipe after the tree was checked must fail the copy, never lead it elsewhere or
// hang it.
constexpr base::OpenFlags kSourceFlags =
    base::OpenFlags::kRead | base::OpenFlags::kNoFollow | base::OpenFlags::kNonBlock;

std::mutex hookMu;
BackupCopyHook copyHook;

BackupCopyHook currentHook() {
  std::lock_guard lock(hookMu);
  return copyHook;
}

// A folder must be reachable as itself: its absolute path is already free of links.
bool realFolder(base::FileSystem& fs, const std::string& path) {
  auto abs = base::AbsPath(path);
  auto real = fs.RealPath(path);
  return abs.ok() && real.ok() && *abs == *real;
}

Result<std::vector<base::DirEntry>> sortedEntries(base::FileSystem& fs, const std::string& dir) {
  auto entries = fs.ReadDir(dir);
  if (!entries.ok()) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
  return entries;
}

Error checkEntry(const base::Context& ctx, base::FileSystem& fs, const std::string& path, bool skipExcluded,
                 const std::function<void(const base::FileInfo&)>& visit) {
  if (Error err = ctx.Err()) return err;
  auto info = fs.Lstat(path);
  if (!info.ok()) return info.error();
  if (!info->IsDir() && !info->IsRegular()) return Error::New(std::string(kBackupLink));
  if (visit) visit(*info);
  if (!info->IsDir()) return {};
  auto entries = sortedEntries(fs, path);
  if (!entries.ok()) return entries.error();
  for (const base::DirEntry& entry : *entries) {
    if (skipExcluded && entry.type == base::EntryType::kDir && excludedBackupFolder(entry.name)) continue;
    if (Error err = checkEntry(ctx, fs, base::JoinPath(path, entry.name), skipExcluded, visit)) return err;
  }
  return {};
}

// The index, read only when it is a regular file within the limit. A missing index is an empty one.
Result<backupIndex> loadBackupIndex(base::FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info.ok()) {
    if (info.error().Has(ENOENT)) return backupIndex{};
    return info.error();
  }
  if (!info->IsRegular() || info->size > kBackupIndexLimit) return Error::New(std::string(kBackupIndexInvalid));
  auto file = fs.Open(path, kSourceFlags);
  if (!file.ok()) return file.error();
  // The name may have changed hands since it was looked at; what counts is the file actually opened.
  auto opened = file->Stat();
  if (!opened.ok()) return opened.error();
  if (!opened->IsRegular() || opened->size > kBackupIndexLimit) return Error::New(std::string(kBackupIndexInvalid));
  std::string data;
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buffer.data(), *n);
    if (static_cast<int64_t>(data.size()) > kBackupIndexLimit) return Error::New(std::string(kBackupIndexInvalid));
  }
  auto index = decodeBackupIndex(data);
  if (!index.ok()) return Error::Replace(std::string(kBackupIndexUndecodable), index.error());
  return index;
}

// The copy walk over the recorder: folders are made in the mirror, files whose index entry and mirror copy
// still match are left alone, every other file is brought in by copyPersonalFile.
class copyWalk {
 public:
  copyWalk(const base::Context& ctx, base::FileSystem& fs, const std::string& folder, const std::string& versions,
           bool thorough, backupIndex& index)
      : ctx_(ctx), fs_(fs), folder_(folder), versions_(versions), thorough_(thorough), index_(index) {}

  Error walkFolder(const std::string& path, const std::string& rel) {
    auto entries = sortedEntries(fs_, path);
    if (!entries.ok()) return entries.error();
    for (const base::DirEntry& entry : *entries) {
      if (Error err = ctx_.Err()) return err;
      const std::string childPath = base::JoinPath(path, entry.name);
      const std::string childRel = rel.empty() ? entry.name : rel + "/" + entry.name;
      if (entry.type == base::EntryType::kDir) {
        if (excludedBackupFolder(entry.name)) continue;
        if (Error err = fs_.MkdirAll(base::JoinPath(folder_, childRel), 0700)) return err;
        if (Error err = walkFolder(childPath, childRel)) return err;
        continue;
      }
      if (Error err = file(childPath, childRel)) return err;
    }
    return {};
  }

 private:
  Error file(const std::string& path, const std::string& rel) {
    auto source = fs_.Lstat(path);
    if (!source.ok()) return source.error();
    const std::string mirror = base::JoinPath(folder_, rel);
    if (!thorough_ && source->IsRegular() && unchanged(*source, rel, mirror)) return {};
    auto entry = copyPersonalFile(ctx_, path, mirror, base::JoinPath(versions_, rel), fs_);
    if (!entry.ok()) return entry.error();
    index_[rel] = std::move(*entry);
    return {};
  }

  // Hours of audio cannot be read on every pass: a file whose size and time agree with its index entry, and
  // whose mirror copy agrees too, is trusted without opening either.
  bool unchanged(const base::FileInfo& source, const std::string& rel, const std::string& mirror) const {
    auto known = index_.find(rel);
    if (known == index_.end()) return false;
    const backupEntry& entry = known->second;
    if (source.size != entry.size || source.ModTimeNanos() != entry.modified) return false;
    auto copy = fs_.Lstat(mirror);
    return copy.ok() && copy->IsRegular() && copy->size == entry.size && copy->ModTimeNanos() == entry.modified;
  }

  const base::Context& ctx_;
  base::FileSystem& fs_;
  const std::string& folder_;
  const std::string& versions_;
  const bool thorough_;
  backupIndex& index_;
};

}  // namespace

std::string backupFolderFor(const std::string& archive, const std::string& recorderId) {
  if (archive.empty() || recorderId.size() != 48) return "";
  return base::JoinPath(archive, "Gravador-" + recorderId.substr(0, 8));
}

std::string Store::BackupFolder() const {
  std::lock_guard lock(mu);
  return backupFolderFor(personalDir, state.config.recorderId);
}

bool excludedBackupFolder(std::string_view name) {
  return json::EqualFold(name, "System Volume Information") || json::EqualFold(name, "$RECYCLE.BIN");
}

std::string backupStamp(const base::Time& t) {
  const std::time_t seconds = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d.%09d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(t.Nanos()));
  return buffer;
}

std::string encodeBackupIndex(const backupIndex& index) {
  json::Value out = json::Value::object();
  for (const auto& [rel, entry] : index) {
    json::Value value = json::Value::object();
    value["size"] = entry.size;
    value["modified"] = entry.modified;
    value["sha256"] = entry.sha256;
    out[rel] = std::move(value);
  }
  return json::Encode(out);
}

Result<backupIndex> decodeBackupIndex(std::string_view data) {
  auto value = json::Parse(data);
  if (!value.ok()) return value.error();
  if (!value->is_object()) return Error::New("json: the backup index is not an object");
  backupIndex index;
  for (auto it = value->begin(); it != value->end(); ++it) {
    auto object = json::Object::From(it.value(), "backupEntry");
    if (!object.ok()) return object.error();
    backupEntry entry;
    if (Error err = object->Get("size", &entry.size)) return err;
    if (Error err = object->Get("modified", &entry.modified)) return err;
    if (Error err = object->Get("sha256", &entry.sha256)) return err;
    index[it.key()] = std::move(entry);
  }
  return index;
}

Error checkBackupTree(const base::Context& ctx, const std::string& root, bool skipExcluded,
                      const std::function<void(const base::FileInfo&)>& visit, base::FileSystem& fs) {
  // The root is checked like any entry, but never passed over: it is the tree itself, whatever its name.
  return checkEntry(ctx, fs, root, skipExcluded, visit);
}

Result<backupEntry> copyPersonalFile(const base::Context& ctx, const std::string& source, const std::string& mirror,
                                     const std::string& version, base::FileSystem& fs) {
  auto src = fs.Open(source, kSourceFlags);
  if (!src.ok()) return src.error();
  auto before = src->Stat();
  if (!before.ok()) return before.error();
  if (!before->IsRegular()) return Error::New("a origem não é um arquivo regular: " + source);

  const std::string dir = base::DirName(mirror);
  if (Error err = fs.MkdirAll(dir, 0700)) return err;
  auto temp = base::TempFile::Create(dir, ".corvellan-backup-", &fs);
  if (!temp.ok()) return temp.error();

  const BackupCopyHook hook = currentHook();
  base::Digest sha(base::Digest::Algorithm::kSha256);
  contextReader reader(ctx, *src);
  int64_t copied = 0;
  auto read = drainReader(reader, [&](std::string_view chunk) -> Error {
    if (Error err = temp->Write(chunk)) return err;
    sha.Update(chunk);
    copied += static_cast<int64_t>(chunk.size());
    if (hook) hook(source, copied);
    return {};
  });
  if (!read.ok()) return read.error();
  if (Error err = temp->Sync()) return err;
  if (Error err = temp->file().Close()) return err;

  auto after = fs.Stat(source);
  if (!after.ok()) return after.error();
  if (!before->SameFile(*after) || before->size != copied || after->size != copied ||
      before->ModTimeNanos() != after->ModTimeNanos()) {
    return Error::Tagged(kFileChanged, "arquivo mudou durante a cópia do backup: " + source);
  }

  backupEntry entry{copied, before->ModTimeNanos(), sha.FinishHex()};
  Job expected;
  expected.size = entry.size;
  expected.sha256 = entry.sha256;
  if (Error err = VerifyFile(temp->path(), expected, fs)) return err;
  if (Error err = fs.SetModTime(temp->path(), before->mtimeSec, before->mtimeNsec)) return err;
  if (Error err = ctx.Err()) return err;

  auto existing = fs.Lstat(mirror);
  if (!existing.ok()) {
    if (!existing.error().Has(ENOENT)) return existing.error();
    if (Error err = fs.RenameNoReplace(temp->path(), mirror)) return err;
    temp->Keep();
    base::Ignore(fs.SyncDir(dir), "the copy is whole under its name; a folder flush is best effort");
    return entry;
  }
  if (!existing->IsRegular()) return Error::New("o lugar da cópia não é um arquivo regular: " + mirror);
  if (VerifyFile(mirror, expected, fs).ok()) {
    // Same content under other times (a lost index, a touched file, a thorough run): only the times change.
    if (Error err = fs.SetModTime(mirror, before->mtimeSec, before->mtimeNsec)) return err;
    return entry;
  }

  // Other content, or a copy that can no longer be read back: it moves aside into this run's versions folder
  // before the new copy takes its name, and neither rename can replace anything.
  const std::string versionDir = base::DirName(version);
  if (Error err = mkdirRealBackupPath(versionDir, fs)) return err;
  if (Error err = fs.RenameNoReplace(mirror, version)) return err;
  if (Error err = fs.RenameNoReplace(temp->path(), mirror)) {
    base::Ignore(fs.RenameNoReplace(version, mirror),
                 "the earlier copy stays in the versions folder when it cannot go back");
    return err;
  }
  temp->Keep();
  base::Ignore(fs.SyncDir(versionDir), "both copies are whole under their names; a folder flush is best effort");
  base::Ignore(fs.SyncDir(dir), "both copies are whole under their names; a folder flush is best effort");
  return entry;
}

Error mkdirRealBackupPath(const std::string& path, base::FileSystem& fs) {
  auto info = fs.Lstat(path);
  if (info.ok()) {
    if (!info->IsDir() || !realFolder(fs, path)) {
      return Error::New("a pasta de versões não é uma pasta real: " + path);
    }
    return {};
  }
  if (!info.error().Has(ENOENT)) return info.error();
  const std::string parent = base::DirName(path);
  if (parent == path) return Error::New("a pasta de versões não pode ser criada: " + path);
  if (Error err = mkdirRealBackupPath(parent, fs)) return err;
  if (Error err = fs.Mkdir(path, 0700)) return err;
  return {};
}

void SetBackupCopyHookForTesting(BackupCopyHook hook) {
  std::lock_guard lock(hookMu);
  copyHook = std::move(hook);
}

BackupResult BackupRecorder(const base::Context& ctx, Store& store, const std::string& root, bool thorough) {
  base::FileSystem& fs = store.FS();
  BackupResult result;
  if (store.Borrowed()) return result;
  const std::string archive = store.PersonalArchive();
  if (archive.empty()) return result;

  const std::string recorderId = store.Snapshot().config.recorderId;
  auto marker = ReadMarker(root, fs);
  if (!marker.ok()) {
    result.error = Error::Replace(std::string(kBackupMismatch), marker.error());
    return result;
  }
  if (marker->ID != recorderId) {
    result.error = Error::New(std::string(kBackupMismatch));
    return result;
  }

  // The same rule as Store::BackupFolder, on the archive read above, so that the mirror, the versions and the
  // index all lie in one archive even if the setting changed meanwhile.
  const std::string folder = backupFolderFor(archive, recorderId);
  result.folder = folder;
  // The comparison is lexical, so both sides are made absolute first: a relative root would otherwise never
  // overlap anything and the mirror could land inside the recorder it copies.
  auto absRoot = base::AbsPath(root);
  auto absData = base::AbsPath(store.Dir());
  const std::string rootPath = absRoot.ok() ? *absRoot : root;
  const std::string dataPath = absData.ok() ? *absData : store.Dir();
  if (overlap(folder, rootPath) || overlap(folder, dataPath)) {
    result.error = Error::New(std::string(kBackupTargetInvalid));
    return result;
  }
  if (!realFolder(fs, root) || !realFolder(fs, archive)) {
    result.error = Error::New(std::string(kBackupNotReal));
    return result;
  }

  if (Error err = checkBackupTree(ctx, rootPath, true, [&](const base::FileInfo& info) {
        if (!info.IsRegular()) return;
        ++result.files;
        result.bytes += info.size;
      }, fs)) {
    result.error = err;
    return result;
  }
  if (Error err = fs.MkdirAll(folder, 0700)) {
    result.error = err;
    return result;
  }
  if (Error err = checkBackupTree(ctx, folder, false, nullptr, fs)) {
    result.error = err;
    return result;
  }

  const std::string prefix = recorderId.substr(0, 8);
  const std::string versions = base::JoinPath(base::JoinPath(base::JoinPath(archive, "Versoes"), prefix),
                                              backupStamp(store.TimeSource().NowUTC()));
  const std::string indexPath = base::JoinPath(archive, ".backup-" + prefix + ".json");
  auto index = loadBackupIndex(fs, indexPath);
  if (!index.ok()) {
    result.error = index.error();
    return result;
  }

  copyWalk walk(ctx, fs, folder, versions, thorough, *index);
  Error walked = ctx.Err();
  if (!walked) walked = walk.walkFolder(rootPath, "");
  if (walked) {
    // Whatever stopped the walk, the user hears one thing: the copy is not complete, and nothing was lost.
    // Copies already placed stay; the index is left as it was, so the next run compares them again.
    result.error = Error::Replace(std::string(kBackupIncomplete), walked);
    return result;
  }
  if (Error err = WritePrivate(indexPath, encodeBackupIndex(*index), fs)) {
    result.error = err;
    return result;
  }
  return result;
}

}  // namespace corvellan::syncer
