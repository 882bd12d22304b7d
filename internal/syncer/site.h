// The client of the library site: the site address and destination texts, device pairing and the stored
// session, and resumable uploads of recordings. Every exchange goes through its transport (site_transport.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/syncer/store.h"
#include "internal/syncer/vault.h"

namespace corvellan::diagnostics {
class Log;
}  // namespace corvellan::diagnostics

namespace corvellan::syncer {

inline constexpr std::string_view kDefaultSiteFolder = "Shiurim";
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

// A recording or podcast episode as the site describes it.
struct SiteItem {
  std::string id;
  std::string sha256;
  int64_t size = 0;
  std::string folder;
  std::string title;
  std::string filename;
  std::string desiredFilename;
  int64_t revision = 0;
  bool needsFileDate = false;
  std::string recordedDate;
  std::string recordedDateSource;
};

// Reads the members of a reply object into `item`; members the reply leaves out keep their values.
Error decodeSiteItem(const base::json::Value& value, SiteItem* item);

// The pending device pairing, in memory only.
struct sitePair {
  std::string ID;
  std::string Secret;
  std::string Origin;
  base::Time Expires;
};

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

// The error of a recording that the site's administrator removed; recognised through any wrapping by its
// tag (kRemovedBySite), so the queue can finish the job instead of sending it again.
const Error& errRemovedBySite();
bool removedBySite(const Error& err);

// What the site says about a newer release of the program.
struct ReleaseNotice {
  bool available = false;
  std::string version;
  std::string url;
};

// The notice as the panel sends it on: `version` and `url` only for a newer release.
std::string encodeReleaseNotice(const ReleaseNotice& notice);

// The site folder that holds a job's recording: the destination's folder followed by the folders of the
// job's path on the recorder. Uploads send it, and name reconciliation expects it back as the item's folder.
std::string siteRecordingFolder(const std::string& siteFolder, const std::string& jobPath);

// A site destination text taken apart.
struct SiteDestination {
  std::string origin;  // scheme "://" host, as written in the text
  std::string folder;  // unescaped, relative
};

// The inverse of SiteRemote::Destination.
Result<SiteDestination> splitSiteDestination(std::string_view destination);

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

// What SiteRemote::SyncPodcasts returns (podcasts.h).
struct PodcastSync;

class SiteRemote {
 public:
  // Filled once by the shell before any other thread uses the client, never changed afterwards.
  bool Remember = false;
  std::shared_ptr<diagnostics::Log> Diagnostics;
  std::shared_ptr<syncer::Vault> Vault;
  // Exchanges use this client when set; every request still asks for the 300-second limit, which a client
  // may change (tests use that to shorten it).
  std::shared_ptr<base::http::Client> Client;
  bool AllowLoopback = false;
  // The clock of pairing and session lifetimes; tests move it.
  std::function<base::Time()> Now = base::Time::Now;

  // The site address, normalized; the stored address is unchanged on failure.
  Error SetEndpoint(std::string_view raw);
  std::string Endpoint();
  // "site:" + the current address + "/" + the folder, percent-encoded as a URL path.
  Result<std::string> Destination(std::string_view folder);

  // Pairing and session.
  Result<bool> Check(const base::Context& ctx);
  Result<std::string> StartPairing(const base::Context& ctx, std::string_view address);
  Result<bool> PollPairing(const base::Context& ctx);
  bool Connected();
  bool UploadAllowed();
  void Revoke(const base::Context& ctx);

  // Delivers one job; returns the job's path, or errRemovedBySite when the site's administrator removed the
  // recording.
  Result<std::string> Upload(const base::Context& ctx, Store& store, const Job& job);

  // Brings recording names on the recorder at `root` and on the site together, in both directions, and sends
  // the site the recording dates it lacks (site_names.cpp). `preference` settles a name changed on both
  // sides: "" asks the user, "recorder" keeps the recorder's, anything else the site's. Returns the errors of
  // the recordings left unreconciled, one per line, or the error that stopped the run.
  Error ReconcileNames(const base::Context& ctx, Store& store, const std::string& root,
                       const std::string& preference);

  // Whether the site publishes a release newer than `current` (release.cpp).
  Result<ReleaseNotice> CheckRelease(const base::Context& ctx, const std::string& current);

  // Makes every podcast episode selected on the site present and verified in the podcast folder of the
  // recorder at `root` (podcasts.cpp). `progress` is given each episode's title just before it is placed.
  // Returns the counts reached so far, with the error that ended the call.
  PodcastSync SyncPodcasts(const base::Context& ctx, Store& store, const std::string& root,
                           const std::function<void(const std::string& title)>& progress);
  // The resumable, verified download of one episode into `dest` inside the podcast folder `dir`.
  Error downloadPodcast(const base::Context& ctx, const std::string& origin, const std::string& dir,
                        const std::string& scope, const SiteItem& item, const std::string& dest);

 private:
  friend class siteTransport;  // the request routine (site_transport.h) reads the session and logs events

  // The bearer token of the stored session for `endpoint`, or why there is none.
  Result<std::string> credentials(const std::string& endpoint);
  Result<std::string> credentialsLocked(const std::string& endpoint);
  // The 401 wipe: forgets the stored session when the refused request carried its token.
  void wipeRefused(const std::string& token);
  // Records one event, when there is a log.
  void record(std::string_view operation, std::string_view kind, long status, int64_t durationMs,
              std::string requestId);

  std::mutex mu;  // guards the three fields below
  std::string endpoint;
  std::optional<sitePair> pair;
  bool invalidated = false;
};

}  // namespace corvellan::syncer
