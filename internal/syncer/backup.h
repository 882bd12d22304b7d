// The personal backup: the whole registered recorder mirrored into the user's personal archive folder, with
// every earlier copy of a changed file kept in a time-stamped versions folder. The recorder is only read, and
// nothing in the archive is ever overwritten or deleted.
//
// Layout inside the archive folder P, for a recorder whose ID begins with the eight characters I:
//   P/Gravador-I        the mirror: every regular file of the recorder at its relative path
//   P/Versoes/I/S/R     the copy that stood at mirror path R before run S replaced it
//   P/.backup-I.json    the index: relative path -> size, modification time and SHA-256 of the copy
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/fs.h"
#include "internal/base/time.h"

namespace corvellan::syncer {

using base::Error;
using base::Result;

inline constexpr std::string_view kBackupMismatch = "gravador não corresponde ao backup pessoal";
inline constexpr std::string_view kBackupTargetInvalid = "destino do backup inválido";
inline constexpr std::string_view kBackupNotReal = "a origem e a pasta de backup precisam ser pastas reais";
inline constexpr std::string_view kBackupLink =
    "o backup encontrou um link ou arquivo especial; a cópia não foi declarada completa";
inline constexpr std::string_view kBackupIndexInvalid = "índice de backup inválido";
inline constexpr std::string_view kBackupIndexUndecodable =
    "índice do backup inválido; as cópias anteriores foram preservadas";
inline constexpr std::string_view kBackupIncomplete =
    "backup local incompleto; confira espaço e acesso à pasta. Os originais foram preservados";

// The index is read only up to this size; a larger one is refused rather than trusted in part.
inline constexpr int64_t kBackupIndexLimit = 32 * 1024 * 1024;

// What the index knows of one mirror copy.
struct backupEntry {
  int64_t size = 0;      // bytes copied into the mirror
  int64_t modified = 0;  // the source's modification time when copied, nanoseconds since 1970 UTC
  std::string sha256;    // lower-case hexadecimal digest of the copied content

  friend bool operator==(const backupEntry&, const backupEntry&) = default;
};

// Relative path -> entry; a sorted map, so the index is written in byte order of the paths.
using backupIndex = std::map<std::string, backupEntry>;

// One backup run: the recorder's regular files and their bytes outside the excluded folders (counted before
// anything is copied), the mirror folder, and the error that ended the run. With an error, the counts and
// folder are those reached so far; with no archive set, all are empty and the error too.
struct [[nodiscard]] BackupResult {
  int64_t files = 0;
  int64_t bytes = 0;
  std::string folder;
  Error error;
};

class Store;

// One personal backup run of the recorder mounted at `root` into the store's personal archive; nothing on a
// borrowed computer or without an archive. `thorough` compares every file again, even one the index calls
// unchanged.
BackupResult BackupRecorder(const base::Context& ctx, Store& store, const std::string& root, bool thorough);

// The mirror folder of `recorderId` inside `archive`, or "" when either is unusable (no archive, or an ID
// that is not 48 characters long).
std::string backupFolderFor(const std::string& archive, const std::string& recorderId);

// Folders that hold the host system's leftovers on a removable volume, compared without regard to case.
bool excludedBackupFolder(std::string_view name);

// The run's time stamp in UTC: "YYYYMMDDThhmmss.nnnnnnnnn".
std::string backupStamp(const base::Time& t);

// The index's file form (compact JSON) and its reading; decoding fails on anything but an object of entries.
std::string encodeBackupIndex(const backupIndex& index);
Result<backupIndex> decodeBackupIndex(std::string_view data);

// Walks the tree at `root` (the root included, in name order, depth first, never following a link) and fails
// on the first entry that is neither a folder nor a regular file. With `skipExcluded`, excluded folders below
// the root are passed over with their content. `visit`, when given, receives the status of each entry.
Error checkBackupTree(const base::Context& ctx, const std::string& root, bool skipExcluded,
                      const std::function<void(const base::FileInfo&)>& visit,
                      base::FileSystem& fs = base::RealFileSystem());

// Brings one recorder file into the mirror at `mirror`: a verified temporary copy is moved into place with
// the no-replace rename, and a differing earlier copy is first moved to `version`. An equal earlier copy is
// only given the source's modification time. The returned entry describes what the mirror now holds.
Result<backupEntry> copyPersonalFile(const base::Context& ctx, const std::string& source, const std::string& mirror,
                                     const std::string& version, base::FileSystem& fs = base::RealFileSystem());

// Creates a versions folder and its missing parents (mode 0700), refusing any existing element that is not
// a real folder reached without links.
Error mkdirRealBackupPath(const std::string& path, base::FileSystem& fs = base::RealFileSystem());

// A seam for tests, which the program leaves empty: called on the copying thread after each chunk of a
// recorder file reached its temporary copy, with the bytes copied so far.
using BackupCopyHook = std::function<void(const std::string& source, int64_t done)>;
void SetBackupCopyHookForTesting(BackupCopyHook hook);

}  // namespace corvellan::syncer
