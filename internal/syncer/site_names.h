// Name and date reconciliation with the site: the names index on the recorder, which remembers for each
// recording the name and the site's name revision last agreed, so that a later run can tell which side
// changed a name since then. The run itself is SiteRemote::ReconcileNames (site_names.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace corvellan::syncer {

using base::Error;
using base::Result;

// The names index, at the recorder's root. It travels with the recorder from computer to computer.
inline constexpr std::string_view kNamesIndexFile = ".corvellan-names.json";
// The most of the index that is read; a larger file is not ours to interpret.
inline constexpr int64_t kNamesIndexLimit = 1048576;

// What the one-shot preference of the panel says about a conflict.
inline constexpr std::string_view kPreferRecorder = "recorder";
inline constexpr std::string_view kPreferSite = "site";

inline constexpr std::string_view kNamesRecorderMismatch = "gravador não corresponde à configuração";
inline constexpr std::string_view kNamesIndexInvalid = "índice de nomes inválido; ele foi preservado";
inline constexpr std::string_view kNamesBadMetadata = "metadados inválidos recebidos do site";
inline constexpr std::string_view kNamesDateFileChanged = "o arquivo mudou durante a leitura da data";
inline constexpr std::string_view kNamesBadDateReply = "resposta inválida ao atualizar data";
inline constexpr std::string_view kNamesBadNameReply = "resposta inválida ao atualizar nome";
// "%s" is the recording's current file name.
inline constexpr std::string_view kNamesConflict = "%s mudou no gravador e no site; escolha quais nomes manter";

// The name and revision last agreed for one recording.
struct nameBaseline {
  int64_t revision = 0;
  std::string filename;

  friend bool operator==(const nameBaseline&, const nameBaseline&) = default;
};

// Keyed by the site origin, "/" and the site's item id, so baselines of different sites never mix. The map
// keeps its keys in byte order, the order in which they are written.
using namesIndex = std::map<std::string, nameBaseline>;

// Reads the index at `root`. An absent file is an empty index; a file that is not a regular file, is too
// large or does not hold a JSON object of baselines fails with kNamesIndexInvalid and is left as it is; other
// file-system errors pass up unchanged.
Result<namesIndex> readNamesIndex(const std::string& root, base::FileSystem& fs = base::RealFileSystem());

// The written form: two-space indentation, keys in byte order, members `revision` then `filename`.
std::string encodeNamesIndex(const namesIndex& index);

// The title the site is sent for a file name: the name without its extension (from its last ".").
std::string recordingTitle(std::string_view name);

}  // namespace corvellan::syncer
