// What the site client's own files (the transport, pairing, uploads, names, podcasts, the release notice)
// share beyond the public client: the site's limits, the reply records and their decoders, the stored session's
// form and the URL reader. Everything else in the program talks to SiteRemote (site.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/syncer/site.h"

namespace corvellan::syncer {

// Upload chunks: large enough to keep the number of exchanges small, small enough that one fits in the
// exchange's time limit on a slow connection.
inline constexpr int64_t kSiteChunkSize = 8388608;
// The most of a reply body the client keeps; anything longer is not a reply of the site.
inline constexpr size_t kSiteReplyLimit = 1048576;
// The limit of one exchange, connecting and reading the reply included.
inline constexpr std::chrono::seconds kSiteTimeout{300};
// Lengths (in bytes) of what the site hands out.
inline constexpr size_t kSiteIDLength = 48;
inline constexpr size_t kSiteTokenLength = 48;

// Reads the members of a reply object into `item`; members the reply leaves out keep their values.
Error decodeSiteItem(const base::json::Value& value, SiteItem* item);

// The site session as it is stored in the vault's token.
struct siteSession {
  std::string siteToken;
  base::Time expires;
  // Absent means allowed; kept apart from false so that what the site said survives a round trip.
  std::optional<bool> uploadAllowed;
};

std::string encodeSiteSession(const siteSession& session);
Result<siteSession> decodeSiteSession(std::string_view token);

// The site's answer to every call of an upload. One record is filled by every reply of an attempt.
struct siteReceipt {
  SiteItem item;
  bool verified = false;
  bool removed = false;
  std::string uploadId;
  int64_t offset = 0;
};

Error decodeSiteReceipt(const base::json::Value& value, siteReceipt* receipt);

// The site folder that holds a job's recording: the destination's folder followed by the folders of the
// job's path on the recorder. Uploads send it, and name reconciliation expects it back as the item's folder.
std::string siteRecordingFolder(const std::string& siteFolder, const std::string& jobPath);

// An absolute URL taken apart, as the site client reads addresses: the scheme folded to lower case, the host
// and port kept exactly as written.
struct siteURL {
  std::string scheme;
  bool hasAuthority = false;
  bool hasUser = false;
  std::string host;      // host and port as written, IPv6 in brackets
  std::string hostname;  // host without port or brackets
  std::string rawPath;   // as written
  std::string path;      // unescaped
  bool hasQuery = false;
  bool hasFragment = false;
};

// Fails on control characters anywhere, a bad escape in the path or a malformed host or port.
Result<siteURL> parseSiteURL(std::string_view text);

// A relative "/"-separated folder of 1 to 500 bytes without empty, "." or ".." segments, and without
// backslash, ":", CR, LF or NUL.
bool safeRelative(std::string_view path);

}  // namespace corvellan::syncer
