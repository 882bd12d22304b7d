#include "internal/syncer/scan.h"


#include <algorithm>
#include <array>
#include <chrono>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/staging.h"

namespace corvellan::syncer {

namespace {

// A file touched this recently may still be growing on the recorder.
constexpr std::chrono::seconds kMinimumAge{2};

constexpr std::array<std::string_view, 8> kAudioExtensions = {".aac", ".flac", ".m4a", ".mp3",
                                                               ".ogg", ".opus", ".wav", ".wma"};

bool skippedFolder(const std::string& name) {
  return name.starts_with('.') || name == "System Volume Information" || name == "$RECYCLE.BIN";
}

std::string signature(const base::FileInfo& info) {
  return std::to_string(info.size) + ":" + std::to_string(info.ModTimeNanos());
}

// One walk of the recorder: depth first, the entries of each folder in byte order of their names, a
// folder's own entry before its contents. Every error stops it, except a name the queue cannot hold; the
// counts stay as reached.
class walker {
 public:
  walker(const base::Context& ctx, Store& store, const Config& config, ScanCache& seen, const ScanProgress& progress,
         bool thorough, ScanResult& result)
      : ctx_(ctx), store_(store), config_(config), seen_(seen), progress_(progress),
        thorough_(thorough), result_(result) {}

  // Walks the folder `path`, whose path relative to the recorder root is `rel` (empty for the root), then
  // reports a skipped name when nothing else stopped the walk.
  Error walk(const std::string& path, const std::string& rel) {
    if (Error err = walkFolder(path, rel)) return err;
    return badName_;
  }

 private:
  Error walkFolder(const std::string& path, const std::string& rel) {
    auto entries = store_.FS().ReadDir(path);
    if (!entries.ok()) {
      if (Error err = ctx_.Err()) return err;
      return entries.error();
    }
    std::sort(entries->begin(), entries->end(),
              [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
    for (const base::DirEntry& entry : *entries) {
      if (Error err = visit(base::JoinPath(path, entry.name), rel.empty() ? entry.name : rel + "/" + entry.name,
                            entry)) {
        return err;
      }
    }
    return {};
  }

  Error visit(const std::string& path, const std::string& rel, const base::DirEntry& entry) {
    if (Error err = ctx_.Err()) return err;
    if (entry.type == base::EntryType::kDir) {
      if (skippedFolder(entry.name)) return {};
      return walkFolder(path, rel);
    }
    // Links are never followed, and only audio files are of interest.
    if (entry.type == base::EntryType::kSymlink || !Audio(path)) return {};
    auto info = store_.FS().Lstat(path);
    if (!info.ok()) return info.error();
    // Pipes, sockets and devices are left alone without being opened.
    if (!info->IsRegular()) return {};
    ++result_.found;

    // The path becomes a job's path, which the store insists on when it loads its state again; a name the
    // queue could not hold is never staged. It holds back only itself: the walk goes on, and the first such
    // name is reported once the walk is done.
    if (!validRelativePath(rel)) {
      if (!badName_) badName_ = Error::New("caminho inválido no gravador: " + rel);
      return {};
    }

    const std::string sig = signature(*info);
    if (auto cached = seen_.find(rel); cached != seen_.end() && cached->second == sig) return {};

    const base::Time modified = info->ModTime();
    const auto age = store_.TimeSource().NowUTC().Sub(modified);
    if (age < kMinimumAge) return Error::New(rel + " ainda pode estar sendo gravado; nova tentativa em breve");

    if (progress_) progress_(rel);
    auto fingerprint = sampleFingerprint(ctx_, path, store_.FS());
    if (!fingerprint.ok()) return fingerprint.error();
    auto staged = stageAndRecord(ctx_, store_, path, rel, config_, *fingerprint, thorough_);
    if (!staged.ok()) return Error::Wrap(rel, staged.error());
    if (*staged) ++result_.staged;
    seen_[rel] = sig;
    return {};
  }

  const base::Context& ctx_;
  Store& store_;
  const Config& config_;
  ScanCache& seen_;
  const ScanProgress& progress_;
  const bool thorough_;
  ScanResult& result_;
  Error badName_;  // the first name the queue cannot hold
};

}  // namespace

ScanResult Scan(const base::Context& ctx, Store& store, const std::string& root, ScanCache& seen,
                const ScanProgress& progress) {
  return scan(ctx, store, root, seen, progress, true);
}

ScanResult ScanQuick(const base::Context& ctx, Store& store, const std::string& root, ScanCache& seen,
                     const ScanProgress& progress) {
  return scan(ctx, store, root, seen, progress, false);
}

ScanResult scan(const base::Context& ctx, Store& store, const std::string& root, ScanCache& seen,
                const ScanProgress& progress, bool thorough) {
  ScanResult result;
  const Config config = store.CurrentConfig();

  auto marker = ReadMarker(root);
  if (!marker.ok()) {
    result.error = marker.error();
    return result;
  }
  if (marker->ID != config.recorderId) {
    result.error = Error::New("este não é o gravador cadastrado");
    return result;
  }
  if (config.destination.empty()) {
    result.error = Error::New("configure o destino antes de copiar");
    return result;
  }

  std::string start = root, startRel;
  if (config.recorderOnly) {
    auto folder = recorderRoot(root, store.FS());
    if (!folder.ok()) {
      result.error = folder.error();
      return result;
    }
    start = *folder;
    startRel = base::BaseName(*folder);
  }

  walker walk(ctx, store, config, seen, progress, thorough, result);
  if (Error err = ctx.Err()) {
    result.error = err;
    return result;
  }
  result.error = walk.walk(start, startRel);
  return result;
}

Result<std::string> recorderRoot(const std::string& root, base::FileSystem& fs) {
  auto folder = findFoldedFolder(root, {"RECORDER"}, fs);
  if (!folder.ok()) return folder.error();
  switch (folder->outcome) {
    case FoldedFolder::kFound: return folder->path;
    case FoldedFolder::kNotAFolder: return Error::New("RECORDER precisa ser uma pasta real do gravador");
    case FoldedFolder::kSeveral: return Error::New("há mais de uma pasta chamada RECORDER; nenhuma será copiada");
    case FoldedFolder::kNone: break;
  }
  return Error::New("a pasta RECORDER não foi encontrada; nenhuma outra pasta será copiada");
}

bool Audio(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), extension) != kAudioExtensions.end();
}

}  // namespace corvellan::syncer
