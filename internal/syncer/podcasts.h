// Podcast copying: the episodes the user selected on the site are made present, verified, in the recorder's
// own podcast folder. Nothing there is ever overwritten or deleted; a download grows a partial file of ours
// across passes and becomes the episode only once its digest matches. The copy itself is
// SiteRemote::SyncPodcasts and SiteRemote::downloadPodcast (declared with the site client, built here).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/hex.h"
#include "internal/syncer/site.h"

namespace corvellan::syncer {

// The index of the episodes already placed, at the recorder's root beside the marker.
inline constexpr const char* kPodcastIndexFile = ".corvellan-podcasts.json";
inline constexpr size_t kPodcastIndexLimit = 1048576;
inline constexpr size_t kMaxPodcastItems = 200;
inline constexpr int64_t kMaxPodcastSize = 1073741824;
// How much of a title goes into an episode's file name: short enough that the bracketed identifier is never
// cut by the name's length bound.
inline constexpr size_t kPodcastTitleChars = 80;

// A pattern "^[a-f0-9]{n}$": exactly `length` characters, each a digit or a lower-case letter a to f. Upper
// case does not match.
struct hexPattern {
  size_t length;
  bool Match(std::string_view text) const { return base::IsLowerHex(text, length); }
};

// A podcast episode's identifier, and a SHA-256 as the site writes it (episodes, scopes, releases).
inline constexpr hexPattern podcastIDPattern{48};
inline constexpr hexPattern sha256Pattern{64};

// What one SyncPodcasts call achieved.
struct PodcastResult {
  int64_t Selected = 0;  // items of the listing, once it passed its checks
  int64_t Added = 0;     // placed in this call: downloaded, or an earlier copy moved to its current name
  int64_t Kept = 0;      // already present under the current name and verified
  std::string Folder;    // the podcast folder's own name on the recorder, once found
};

// The values reached so far and, on failure, the error that ended the call.
struct [[nodiscard]] PodcastSync {
  PodcastResult result;
  Error error;
};

// One entry of the index: the episode's file as it was last seen.
struct podcastCopy {
  std::string filename;  // a bare name in the podcast folder
  std::string sha256;    // as the site listed it
  int64_t size = 0;
  int64_t modified = 0;  // nanoseconds since 1970-01-01 UTC

  friend bool operator==(const podcastCopy&, const podcastCopy&) = default;
};

// The path of the recorder's one podcast folder: an entry of `root` named PODCAST or PODCASTS in any letter
// case, which must be a real folder and the only one.
Result<std::string> podcastRoot(const std::string& root, base::FileSystem& fs = base::RealFileSystem());

// The episode's file name: the first 80 characters of its title and the start of its identifier, under the
// recorder's naming rule, always with ".MP3".
std::string podcastFilename(const SiteItem& item);

// No error when the file at `path` (not followed if it is a link) is a regular file holding exactly the
// episode. Its texts never reach the user.
Error verifyPodcast(const base::Context& ctx, const std::string& path, const SiteItem& item,
                    base::FileSystem& fs = base::RealFileSystem());

// The partial download of an episode in the podcast folder `dir`.
std::string podcastPartial(const std::string& dir, std::string_view scope, std::string_view id);

// The index's written form: compact, members in byte order of their keys.
std::string encodePodcastIndex(const std::map<std::string, podcastCopy>& index);

// Tests only: called with the index's path after it was looked at and before it is opened.
using PodcastIndexHook = std::function<void(const std::string& path)>;
void SetPodcastIndexHookForTesting(PodcastIndexHook hook);

}  // namespace corvellan::syncer
