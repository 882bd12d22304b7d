// The client of the library site: the site address and destination texts, device pairing and the stored
// session, and resumable uploads of recordings. Every exchange goes through its transport (site_transport.h);
// what only the client's own files share is in site_internal.h.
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

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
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

// The pending device pairing, in memory only.
struct sitePair {
  std::string ID;
  std::string Secret;
  std::string Origin;
  base::Time Expires;
};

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

// A site destination text taken apart.
struct SiteDestination {
  std::string origin;  // scheme "://" host, as written in the text
  std::string folder;  // unescaped, relative
};

// The inverse of SiteRemote::Destination.
Result<SiteDestination> splitSiteDestination(std::string_view destination);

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
  // Measures how long exchanges and podcast downloads take, for the diagnostics events.
  base::Clock* Clock = &base::RealClock();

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

 private:
  friend class siteTransport;  // the request routine (site_transport.h) reads the session and logs events

  // The resumable, verified download of one episode into `dest` inside the podcast folder `dir`, on the file
  // system `fs` of the recorder that SyncPodcasts works on.
  Error downloadPodcast(const base::Context& ctx, const std::string& origin, const std::string& dir,
                        const std::string& scope, const SiteItem& item, const std::string& dest,
                        base::FileSystem& fs);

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
