// The recorder's identity: the marker file the program writes once into the recorder's root folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"

namespace corvellan::syncer {

using base::Error;
using base::Result;

inline constexpr const char* kMarkerFile = ".corvellan.json";
inline constexpr const char* kDefaultRecorderName = "OM SYSTEM WS-883";

struct Marker {
  int64_t Version = 0;
  std::string ID;
  std::string Name;
};

// Reads and validates the marker at `root`. On failure the record means nothing.
Result<Marker> ReadMarker(const std::string& root, base::FileSystem& fs = base::RealFileSystem());

// Returns the valid marker of the recorder at `root`, or creates one with a fresh ID and `name`. An existing
// marker, valid or not, is never overwritten.
Result<Marker> Register(const std::string& root, const std::string& name,
                        base::FileSystem& fs = base::RealFileSystem());

// The folder directly under `root` whose name is one of `names` in any letter case, as spelled on disk.
// Entries are looked at in name order, and the first matching entry that is not a real folder decides.
struct FoldedFolder {
  enum Outcome { kFound, kNone, kSeveral, kNotAFolder };
  Outcome outcome = kNone;
  std::string path;  // with kFound
};
Result<FoldedFolder> findFoldedFolder(const std::string& root, std::initializer_list<std::string_view> names,
                                      base::FileSystem& fs = base::RealFileSystem());

// The marker's written form.
std::string encodeMarker(const Marker& marker);

}  // namespace corvellan::syncer
