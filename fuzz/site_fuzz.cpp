// The library site's replies, and the token endpoint's, as the client reads them: every operation of the
// site client runs against a fake HTTP client that answers from the input.
//
// An input is an operation ('0' health check, '1' pairing, '2' release notice, '3' upload, '4' name
// reconciliation, '5' podcasts, '6' Drive token renewal) followed by the replies in order, separated by
// "\n---\n". A reply's first character sets its kind: 'A' 200 JSON, 'B' 202 JSON, 'C' 200 HTML page,
// 'D' 401, 'E' 404, 'F' 500, 'G' no connection, 'H' a body over the size limit; any other first character
// makes the whole part the body of a 200 JSON reply. When the replies run out, the connection fails.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/syncer/podcasts.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site.h"
#include "internal/syncer/site_internal.h"
#include "internal/syncer/staging.h"
#include "internal/syncer/store.h"
#include "internal/syncer/vault.h"

using namespace corvellan;
using namespace corvellan::syncer;
namespace http = base::http;

namespace {

constexpr const char* kOrigin = "http://127.0.0.1:8443";
constexpr const char* kRecorderId = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kRecording = "RECORDER/FOLDER_A/aula01.mp3";

class ScriptedClient : public http::Client {
 public:
  explicit ScriptedClient(std::vector<std::string_view> replies) : replies_(std::move(replies)) {}

  base::Result<http::Response> Do(const base::Context&, const http::Request& request) override {
    if (next_ >= replies_.size()) return base::Error::New(request.method + " " + request.url + ": no connection");
    std::string_view part = replies_[next_++];
    http::Response response;
    response.status = 200;
    std::string type = "application/json; charset=utf-8";
    if (!part.empty() && part[0] >= 'A' && part[0] <= 'H') {
      const char kind = part[0];
      part.remove_prefix(1);
      switch (kind) {
        case 'B': response.status = 202; break;
        case 'C': type = "text/html"; break;
        case 'D': response.status = 401; break;
        case 'E': response.status = 404; break;
        case 'F': response.status = 500; break;
        case 'G': return base::Error::New(request.method + " " + request.url + ": connection refused");
        default: break;
      }
      if (kind == 'H') response.bodyTooLarge = true;
    }
    response.headers = {{"Content-Type", type}, {"X-Corvellan-Request-ID", "0123456789abcdef01234567"}};
    if (request.onHeaders) {
      if (base::Error err = request.onHeaders(response)) return err;
    }
    if (request.sink) {
      // In two pieces, as a network delivers it.
      const size_t half = part.size() / 2;
      if (base::Error err = request.sink(part.substr(0, half))) return err;
      if (base::Error err = request.sink(part.substr(half))) return err;
      return response;
    }
    if (part.size() > request.maxBody) {
      part = part.substr(0, request.maxBody);
      response.bodyTooLarge = true;
    }
    response.body = std::string(part);
    return response;
  }

 private:
  std::vector<std::string_view> replies_;
  size_t next_ = 0;
};

// Keeps under `dir` only the entries listed, removing whatever an earlier input added; folders that stay are
// not made again (making and removing folders is what costs most on a busy disk).
void Prune(const std::string& dir, const std::string& rel, const std::set<std::string>& keep) {
  auto entries = base::ReadDir(rel.empty() ? dir : base::JoinPath(dir, rel));
  if (!entries.ok()) return;
  for (const auto& e : *entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (!keep.contains(path)) {
      base::RemoveTree(base::JoinPath(dir, path));
    } else if (auto info = base::Lstat(base::JoinPath(dir, path)); info.ok() && info->IsDir()) {
      Prune(dir, path, keep);
    }
  }
}

// The data directory, recorder and vault of one input, put back in their first state every time because
// the operations change them.
struct World {
  World() {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += "aula01";
    const std::string sha256 = base::Sha256Hex(content);
    job.recorderId = kRecorderId;
    job.id = jobID(kRecorderId, kRecording, sha256, destination);
    job.path = kRecording;
    job.sha256 = sha256;
    job.md5 = base::Md5Hex(content);
    job.size = static_cast<int64_t>(content.size());
    job.fileDate = "2026-03-01";
    job.destination = destination;
    job.status = std::string(kStatusPending);
    State state;
    state.config = {true, kRecorderId, "Gravador", root, destination};
    state.jobs.push_back(job);

    files = {{"data/state.json", encodeState(state)},
             {"data/blobs/" + sha256, content},
             {std::string("rec/") + kMarkerFile, encodeMarker(Marker{1, kRecorderId, "Gravador"})},
             {std::string("rec/") + kRecording, content}};
    keep = {"data", "data/blobs", "rec", "rec/RECORDER", "rec/RECORDER/FOLDER_A", "rec/PODCAST"};
    for (const auto& [rel, bytes] : files) keep.insert(rel);
    for (const std::string& rel : keep) {
      if (!files.contains(rel) && base::MkdirAll(base::JoinPath(dir, rel), 0755)) std::abort();
    }
  }

  // Back to the first state; a new site client and vault each time.
  void Reset() {
    Prune(dir, "", keep);
    for (const auto& [rel, bytes] : files) base::WriteTestFile(base::JoinPath(dir, rel), bytes);
    if (base::SetModTime(base::JoinPath(root, kRecording), std::time(nullptr) - 86400, 0)) std::abort();

    vault = std::make_shared<SessionVault>();
    site = std::make_shared<SiteRemote>();
    site->AllowLoopback = true;
    site->Vault = vault;
    if (site->SetEndpoint(kOrigin)) std::abort();
    siteSession session{std::string(kSiteTokenLength, 'T'), base::Time::Now().Add(std::chrono::hours(1)), true};
    if (vault->Save(Credentials{kOrigin, "", "", encodeSiteSession(session)})) std::abort();
  }

  const std::string dir = fuzz::Scratch().Join("site");
  const std::string data = base::JoinPath(dir, "data");
  const std::string root = base::JoinPath(dir, "rec");
  const std::string destination = std::string("site:") + kOrigin + "/Shiurim";
  std::map<std::string, std::string> files;  // relative to dir -> content
  std::set<std::string> keep;
  Job job;
  std::shared_ptr<SessionVault> vault;
  std::shared_ptr<SiteRemote> site;
};

// A failure must say something: an empty text would reach the user as a blank message.
void Said(const base::Error& err) {
  if (err) FUZZ_CHECK(!err.Message().empty(), "a failure has a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto client = std::make_shared<ScriptedClient>(fuzz::Split(fuzz::AsText(data + 1, size - 1)));
  static World& world = *new World();
  world.Reset();
  world.site->Client = client;
  const base::Context ctx = base::Context::Background();
  auto store = OpenStore(world.data);
  FUZZ_CHECK(store.ok(), "the prepared store opens");

  switch (data[0] % 7) {
    case 0: {
      auto checked = world.site->Check(ctx);
      if (!checked.ok()) Said(checked.error());
      break;
    }
    case 1: {
      if (world.vault->Save(Credentials{})) std::abort();
      auto started = world.site->StartPairing(ctx, kOrigin);
      if (!started.ok()) {
        Said(started.error());
        break;
      }
      FUZZ_CHECK(started->starts_with(std::string(kOrigin) + "/"), "the approval page is the site's own");
      for (int poll = 0; poll < 2; ++poll) {
        auto polled = world.site->PollPairing(ctx);
        if (!polled.ok()) {
          Said(polled.error());
          break;
        }
        if (*polled) {
          FUZZ_CHECK(world.site->Connected(), "a finished pairing connects");
          break;
        }
      }
      break;
    }
    case 2: {
      auto notice = world.site->CheckRelease(ctx, "1.0.0");
      if (!notice.ok()) Said(notice.error());
      break;
    }
    case 3: {
      auto delivered = world.site->Upload(ctx, **store, world.job);
      if (delivered.ok()) {
        FUZZ_CHECK(*delivered == world.job.path, "a delivery reports the job's path");
      } else {
        Said(delivered.error());
      }
      // Whatever the site said, the local copy is still there and intact.
      FUZZ_CHECK(!VerifyFile((*store)->Blob(world.job.sha256), world.job), "an upload never harms the local copy");
      break;
    }
    case 4:
      Said(world.site->ReconcileNames(ctx, **store, world.root, ""));
      break;
    case 5: {
      PodcastSync synced = world.site->SyncPodcasts(ctx, **store, world.root, nullptr);
      Said(synced.error);
      break;
    }
    case 6: {
      world.vault->Client = client;
      world.vault->TokenURL = std::string(kOrigin) + "/token";
      const std::string expired =
          R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expiry":"2001-01-01T00:00:00Z"})";
      if (world.vault->Save(Credentials{"", "cliente", "segredo", expired})) std::abort();
      auto fresh = world.vault->Fresh(ctx);
      if (!fresh.ok()) Said(fresh.error());
      break;
    }
  }
  return 0;
}
