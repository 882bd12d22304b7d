/*
 * Serves the fake site: an httplib server on a background thread hands every request to one
 * lambda, which records it, sorts it into a Route by method and path, and asks dispatch for a
 * Reply. dispatch gives a queued canned reply first, then a Handle route for unsorted paths, then
 * the built-in handlers. Those handlers read and change the pairings, sessions, items and uploads
 * while mu_ is held, and per-route edits reshape their JSON before it is encoded. The lambda may
 * then hold the reply until Release, and stamps it with a fresh request ID unless the reply opts
 * out.
 */
#include "internal/syncer/testing/fake_site.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/crypto.h"

namespace corvellan::syncer::fakesite {

namespace json = base::json;

namespace {

bool equalFold(std::string_view a, std::string_view b) { return json::EqualFold(a, b); }

// Changes only ASCII a to z, so hexadecimal identifiers keep their digits and only their letters
// change case.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Matches are exact, and query strings are never seen here because callers pass the path without
// them. For example, "/api/uploads/abc/status" gives rest "abc/status" of size 10, whose only
// slash is at index 3 = 10 - 7, so it is a status request. "/api/uploads/a/b/status" has its first
// slash at 1, so it falls to kOther. A PUT is a chunk only when the rest holds no slash at all.
Route routeOf(std::string_view method, std::string_view path) {
  constexpr std::string_view kUploads = "/api/uploads/";
  if (method == "GET" && path == "/api/health") return Route::kHealth;
  if (method == "POST" && path == "/api/device/start") return Route::kDeviceStart;
  if (method == "POST" && path == "/api/device/poll") return Route::kDevicePoll;
  if (method == "POST" && path == "/api/logout") return Route::kLogout;
  if (method == "POST" && path == "/api/uploads") return Route::kUploadOpen;
  if (path.starts_with(kUploads) && path.size() > kUploads.size()) {
    std::string_view rest = path.substr(kUploads.size());
    if (method == "POST" && rest.ends_with("/status") && rest.find('/') == rest.size() - 7) {
      return Route::kUploadStatus;
    }
    if (method == "PUT" && rest.find('/') == std::string_view::npos) return Route::kUploadChunk;
  }
  return Route::kOther;
}

// Reads a request's JSON object; a body that is not one gives an empty object.
json::Value bodyJSON(const Recorded& request) {
  // Any parse failure or non-object body, such as an array or an empty body, becomes {}. Handlers
  // then read defaults through value(), so a missing body fails their own checks instead of
  // throwing.
  auto value = json::Parse(request.body);
  if (!value.ok() || !value->is_object()) return json::Value::object();
  return *value;
}

// The reply body is an object with a single "error" member. These replies skip edited(), so edits
// never touch them.
Reply errorReply(int status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  return Reply::JSON(v, status);
}

// Copies each request and replaces only its timeout, then passes it to a client from
// base::http::NewClient(). Every other field reaches the inner client as the caller built it.
class LimitedClient final : public base::http::Client {
 public:
  explicit LimitedClient(std::chrono::milliseconds limit) : limit_(limit), inner_(base::http::NewClient()) {}
  base::Result<base::http::Response> Do(const base::Context& ctx, const base::http::Request& request) override {
    base::http::Request limited = request;
    limited.timeout = limit_;
    return inner_->Do(ctx, limited);
  }

 private:
  std::chrono::milliseconds limit_;
  std::shared_ptr<base::http::Client> inner_;
};

}  // namespace

std::shared_ptr<base::http::Client> ClientWithLimit(std::chrono::milliseconds limit) {
  return std::make_shared<LimitedClient>(limit);
}

// The first header whose name matches in any letter case wins. "" means absent or empty, so tests
// that must tell the two apart use Has.
std::string Recorded::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

bool Recorded::Has(std::string_view name) const {
  for (const auto& header : headers) {
    if (equalFold(header.first, name)) return true;
  }
  return false;
}

Reply Reply::JSON(const json::Value& value, int status) {
  Reply reply;
  reply.status = status;
  reply.body = json::Encode(value);
  return reply;
}

// Measures the object with an empty padding member, then fills that member with one 'x' per
// missing byte. For example, if the object with "padding":"" encodes to 30 bytes and size is 100,
// the padding becomes 70 x's and the result is exactly 100 bytes. An existing padding member is
// overwritten. A size smaller than the bare encoding aborts the test process.
std::string PaddedJSON(json::Value value, size_t size) {
  value["padding"] = "";
  const size_t bare = json::Encode(value).size();
  if (bare > size) std::abort();
  value["padding"] = std::string(size - bare, 'x');
  return json::Encode(value);
}

FakeSite::FakeSite() : server_(std::make_unique<httplib::Server>()) {
  // Runs on httplib's worker threads, so several requests can be inside it at once. All shared
  // state is reached through dispatch or under mu_.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    for (const auto& [name, value] : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      request.headers.emplace_back(name, value);
    }
    request.body = req.body;
    request.route = routeOf(request.method, request.path);
    Reply reply = dispatch(request);
    // Waits on released_ with mu_ released by the wait, so other requests still get served.
    // releasing_ is never reset, so once Release has run, later held replies go out at once.
    if (reply.hang) {
      std::unique_lock lock(mu_);
      released_.wait(lock, [this] { return releasing_; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // The ID is stored before it is sent, so LastRequestID matches the most recent stamped reply.
    // Replies with noRequestID leave the previous ID in place.
    if (!reply.noRequestID) {
      std::string id = base::RandomHex(12);
      {
        std::lock_guard lock(mu_);
        lastRequestID_ = id;
      }
      res.set_header("X-Corvellan-Request-ID", id);
    }
    res.set_content(reply.body, reply.contentType.c_str());
  };
  // The ".*" pattern sends every path of these five methods to the same lambda, so routing happens
  // only in routeOf and dispatch.
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  server_->Patch(".*", serve);
  server_->set_read_timeout(60, 0);
  // Binds an ephemeral port on loopback only; the port is read back through Port and Address.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake site: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that has not started its accept loop yet, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSite::~FakeSite() {
  // Release must come first. Otherwise a handler thread waiting on a held reply would never
  // return, and stop or join could block for good.
  Release();
  server_->stop();
  thread_.join();
}

std::string FakeSite::Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeSite::SetService(std::string service, bool loginConfigured) {
  std::lock_guard lock(mu_);
  service_ = std::move(service);
  loginConfigured_ = loginConfigured;
}

void FakeSite::SetAutoApprove(bool on) {
  std::lock_guard lock(mu_);
  autoApprove_ = on;
}

void FakeSite::Approve() {
  std::lock_guard lock(mu_);
  // Approves every pairing still stored. Pairings are erased once a poll hands out their session,
  // so only pending ones remain.
  for (auto& [id, pairing] : pairings_) pairing.approved = true;
}

void FakeSite::SetVerificationURL(std::string url) {
  std::lock_guard lock(mu_);
  verificationURL_ = std::move(url);
}

void FakeSite::SetPairingLifetime(int64_t seconds) {
  std::lock_guard lock(mu_);
  pairingLifetime_ = seconds;
}

void FakeSite::SetPairingIDLength(size_t length) {
  std::lock_guard lock(mu_);
  pairingIDLength_ = length;
}

void FakeSite::SetSessionLifetime(int64_t seconds) {
  std::lock_guard lock(mu_);
  sessionLifetime_ = seconds;
}

void FakeSite::SetUploadAllowed(std::optional<bool> allowed) {
  std::lock_guard lock(mu_);
  uploadAllowed_ = allowed;
}

void FakeSite::SetSessionToken(std::string token) {
  std::lock_guard lock(mu_);
  sessionToken_ = std::move(token);
}

std::optional<bool> FakeSite::LastRemember() const {
  std::lock_guard lock(mu_);
  return lastRemember_;
}

std::vector<Session> FakeSite::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

// Marks every session with that token. SetSessionToken can make several polls hand out the same
// token, so one revoke ends them all.
void FakeSite::RevokeSession(const std::string& token) {
  std::lock_guard lock(mu_);
  for (Session& session : sessions_) {
    if (session.token == token) session.revoked = true;
  }
}

// Keyed by sha256, so adding an item with a hash already held replaces the earlier item.
void FakeSite::AddItem(Item item) {
  std::lock_guard lock(mu_);
  std::string key = item.sha256;
  items_[key] = std::move(item);
}

std::optional<Item> FakeSite::FindItem(const std::string& sha256) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(sha256);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Iterates the map, so the list is ordered by upload id, not by when uploads were opened.
std::vector<Upload> FakeSite::Uploads() const {
  std::lock_guard lock(mu_);
  std::vector<Upload> out;
  for (const auto& [id, upload] : uploads_) out.push_back(upload);
  return out;
}

void FakeSite::SetUpperCaseUploadIDs(bool on) {
  std::lock_guard lock(mu_);
  upperCaseIDs_ = on;
}

// interruptAfter_ counts down only while a keep value is set, and that value is cleared after the
// interruption fires, so each call arms exactly one interrupted chunk.
void FakeSite::InterruptChunk(int after, int64_t keep) {
  std::lock_guard lock(mu_);
  interruptAfter_ = after;
  interruptKeep_ = keep;
}

void FakeSite::Queue(Route route, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[route].push_back(std::move(reply));
}

void FakeSite::Edit(Route route, std::function<void(json::Value&)> edit) {
  std::lock_guard lock(mu_);
  edits_[route].push_back(std::move(edit));
}

void FakeSite::ClearEdits() {
  std::lock_guard lock(mu_);
  edits_.clear();
}

void FakeSite::ClearQueue() {
  std::lock_guard lock(mu_);
  queued_.clear();
}

void FakeSite::Release() {
  std::lock_guard lock(mu_);
  releasing_ = true;
  released_.notify_all();
}

void FakeSite::Handle(std::string method, std::string path, std::function<Reply(const Recorded&)> handler) {
  std::lock_guard lock(mu_);
  extras_.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::vector<Recorded> FakeSite::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Recorded> FakeSite::Requests(Route route) const {
  std::lock_guard lock(mu_);
  std::vector<Recorded> out;
  for (const Recorded& r : requests_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

size_t FakeSite::Count(Route route) const { return Requests(route).size(); }

void FakeSite::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string FakeSite::LastRequestID() const {
  std::lock_guard lock(mu_);
  return lastRequestID_;
}

// The request is recorded before anything else, so canned and unknown requests still show up in
// Requests and Count.
Reply FakeSite::dispatch(const Recorded& request) {
  std::function<Reply(const Recorded&)> extra;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto queued = queued_.find(request.route);
    // A queued reply beats both the built-in handlers and Handle routes, and it is sent without
    // any edits.
    if (queued != queued_.end() && !queued->second.empty()) {
      Reply reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    if (request.route == Route::kOther) {
      // Handle routes are checked in the order they were added, and the first one whose method and
      // path match wins. A path ending in "*" matches by prefix: "/api/x*" matches "/api/x/1".
      for (const Extra& e : extras_) {
        bool prefix = e.path.ends_with("*");
        bool match = prefix ? request.path.starts_with(std::string_view(e.path).substr(0, e.path.size() - 1))
                            : request.path == e.path;
        if (e.method == request.method && match) {
          extra = e.handler;
          break;
        }
      }
    }
    // The built-in handlers run while mu_ is still held. That is why they touch members directly,
    // and why edits must not call back into the fake.
    if (!extra) return handle(request);
  }
  // Extra handlers may call back into the fake.
  return extra(request);
}

// kOther reaches here only when no Handle route matched, so an unknown request gets 404 with an
// error body.
Reply FakeSite::handle(const Recorded& request) {
  switch (request.route) {
    case Route::kHealth:
      return health();
    case Route::kDeviceStart:
      return deviceStart(request);
    case Route::kDevicePoll:
      return devicePoll(request);
    case Route::kLogout:
      return logout(request);
    case Route::kUploadOpen:
      return uploadOpen(request);
    case Route::kUploadStatus:
      return uploadStatus(request);
    case Route::kUploadChunk:
      return uploadChunk(request);
    case Route::kOther:
      break;
  }
  return errorReply(404, "not found");
}

// Edits run in the order they were added, each seeing the changes of the ones before. The status
// is passed through unchanged.
Reply FakeSite::edited(Route route, json::Value value, int status) {
  auto it = edits_.find(route);
  if (it != edits_.end()) {
    for (const auto& edit : it->second) edit(value);
  }
  return Reply::JSON(value, status);
}

std::string FakeSite::newID() { return base::RandomHex(24); }

Reply FakeSite::health() {
  json::Value v = json::Value::object();
  v["service"] = service_;
  v["loginConfigured"] = loginConfigured_;
  return edited(Route::kHealth, v);
}

Reply FakeSite::deviceStart(const Recorded& request) {
  json::Value in = bodyJSON(request);
  if (auto it = in.find("remember"); it != in.end() && it->is_boolean()) lastRemember_ = it->get<bool>();
  // RandomHex is asked for half the length rounded up, for example 24 for the default 48. The text
  // is then cut to at most pairingIDLength_ characters, so odd lengths also work.
  std::string id = base::RandomHex((pairingIDLength_ + 1) / 2).substr(0, pairingIDLength_);
  std::string secret = base::RandomHex((pairingIDLength_ + 1) / 2).substr(0, pairingIDLength_);
  pairings_[id] = Pairing{secret, false};
  json::Value v = json::Value::object();
  // Member names in another letter case than the client's, as a site is free to write them.
  v["id"] = id;
  v["secret"] = secret;
  // Without a configured address, the reply points back at the fake with the first eight
  // characters of the id as the code.
  v["verificationUrl"] = verificationURL_.empty() ? Address() + "/?code=" + id.substr(0, 8) : verificationURL_;
  v["expiresIn"] = pairingLifetime_;
  return edited(Route::kDeviceStart, v);
}

Reply FakeSite::devicePoll(const Recorded& request) {
  json::Value in = bodyJSON(request);
  std::string id = in.value("id", "");
  std::string secret = in.value("secret", "");
  auto it = pairings_.find(id);
  // An unknown id or a wrong secret gives the same 404. A pairing that already produced its
  // session has been erased, so polling it again also gets 404.
  if (it == pairings_.end() || it->second.secret != secret) return errorReply(404, "pairing not found");
  if (autoApprove_) it->second.approved = true;
  json::Value v = json::Value::object();
  if (!it->second.approved) {
    v["pending"] = true;
    return edited(Route::kDevicePoll, v);
  }
  // The pairing is consumed here, so each approved pairing yields exactly one session.
  pairings_.erase(it);
  std::string token = sessionToken_.empty() ? newID() : sessionToken_;
  sessions_.push_back(Session{token, false});
  v["pending"] = false;
  v["token"] = token;
  v["expiresIn"] = sessionLifetime_;
  // The member is left out entirely while uploadAllowed_ is nullopt, which lets tests check how
  // the client handles its absence.
  if (uploadAllowed_) v["uploadAllowed"] = *uploadAllowed_;
  return edited(Route::kDevicePoll, v);
}

const Session* FakeSite::authorized(const Recorded& request) const {
  std::string header = request.Header("Authorization");
  // The prefix is case-sensitive and exactly seven characters long, so the token is everything
  // after it. The returned pointer points into sessions_ and stays valid only while mu_ is held
  // and sessions_ is not changed.
  if (!header.starts_with("Bearer ")) return nullptr;
  std::string token = header.substr(7);
  for (const Session& session : sessions_) {
    if (session.token == token && !session.revoked) return &session;
  }
  return nullptr;
}

Reply FakeSite::logout(const Recorded& request) {
  const Session* session = authorized(request);
  if (session == nullptr) return errorReply(401, "unauthorized");
  for (Session& s : sessions_) {
    if (s.token == session->token) s.revoked = true;
  }
  json::Value v = json::Value::object();
  v["ok"] = true;
  return edited(Route::kLogout, v);
}

json::Value FakeSite::itemJSON(const Item& item) const {
  json::Value v = item.extra;
  v["id"] = item.id;
  v["sha256"] = item.sha256;
  v["size"] = item.size;
  v["folder"] = item.folder;
  v["filename"] = item.filename;
  v["title"] = item.title;
  return v;
}

// The item is attached only when the upload is verified and its item exists. The offset is the
// count of bytes received, which tells the client where to resume.
json::Value FakeSite::receipt(const Upload& upload) const {
  json::Value v = json::Value::object();
  if (upload.verified) {
    auto it = items_.find(upload.sha256);
    if (it != items_.end()) v["item"] = itemJSON(it->second);
  }
  v["verified"] = upload.verified;
  v["removed"] = false;
  v["uploadId"] = upload.id;
  v["offset"] = static_cast<int64_t>(upload.data.size());
  return v;
}

Reply FakeSite::uploadOpen(const Recorded& request) {
  if (authorized(request) == nullptr) return errorReply(401, "unauthorized");
  json::Value in = bodyJSON(request);
  Upload upload;
  upload.sha256 = in.value("sha256", "");
  // A missing size reads as -1, so it fails the check below together with a hash that is not 64
  // characters long.
  upload.size = in.value("size", int64_t{-1});
  upload.folder = in.value("folder", "");
  upload.filename = in.value("filename", "");
  upload.recorder = in.value("recorder", "");
  upload.sourcePath = in.value("sourcePath", "");
  upload.fileDate = in.value("fileDate", "");
  if (upload.sha256.size() != 64 || upload.size < 0) return errorReply(400, "bad upload");

  // A recording already held answers without starting an upload. A removed one reports offset 0
  // and verified false, with removed set, so the client can tell it was deleted.
  if (auto it = items_.find(upload.sha256); it != items_.end()) {
    json::Value v = json::Value::object();
    v["item"] = itemJSON(it->second);
    v["verified"] = !it->second.removed;
    v["removed"] = it->second.removed;
    v["uploadId"] = "";
    v["offset"] = it->second.removed ? 0 : it->second.size;
    return edited(Route::kUploadOpen, v);
  }
  // An unfinished upload of the same hash and size is resumed, and its receipt offset says how
  // many bytes arrived. A different size opens a new upload.
  for (const auto& [id, existing] : uploads_) {
    if (existing.sha256 == upload.sha256 && existing.size == upload.size && !existing.verified) {
      return edited(Route::kUploadOpen, receipt(existing));
    }
  }
  upload.id = upperCaseIDs_ ? upper(newID()) : newID();
  auto& stored = uploads_[upload.id] = std::move(upload);
  // An empty upload never receives a chunk, so it is checked and finished here. It is verified
  // only if its hash equals the hash of no bytes.
  if (stored.size == 0) finish(stored);
  return edited(Route::kUploadOpen, receipt(stored));
}

Reply FakeSite::uploadStatus(const Recorded& request) {
  if (authorized(request) == nullptr) return errorReply(401, "unauthorized");
  // routeOf guarantees that the path is the prefix, one slash-free id and "/status", so cutting
  // both ends leaves the id.
  std::string id = request.path.substr(std::string_view("/api/uploads/").size());
  id.resize(id.size() - std::string_view("/status").size());
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return errorReply(404, "upload not found");
  return edited(Route::kUploadStatus, receipt(it->second));
}

Reply FakeSite::uploadChunk(const Recorded& request) {
  if (authorized(request) == nullptr) return errorReply(401, "unauthorized");
  auto it = uploads_.find(request.path.substr(std::string_view("/api/uploads/").size()));
  if (it == uploads_.end()) return errorReply(404, "upload not found");
  Upload& upload = it->second;
  if (request.Header("Content-Type") != "application/octet-stream") return errorReply(415, "octet-stream only");
  long long first = -1, last = -1, total = -1;
  const std::string range = request.Header("Content-Range");
  int consumed = 0;
  // %n must consume the whole header, so trailing text fails. The range must start at the bytes
  // already held and match the body length. For example, with 100 bytes held, "bytes 100-199/1000"
  // needs a 100-byte body and a declared size of 1000. A mismatch answers 409 with the current
  // offset so the client can resync.
  if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld%n", &first, &last, &total, &consumed) != 3 ||
      consumed != static_cast<int>(range.size()) || total != upload.size ||
      first != static_cast<long long>(upload.data.size()) ||
      last - first + 1 != static_cast<long long>(request.body.size())) {
    json::Value v = json::Value::object();
    v["error"] = "range";
    v["offset"] = static_cast<int64_t>(upload.data.size());
    return Reply::JSON(v, 409);
  }
  // The decrement is post-fix, so InterruptChunk(1, k) lets one chunk through and cuts the second.
  // keep is clamped to between 0 and the body size, and those bytes stay in data, which moves the
  // resume offset.
  if (interruptKeep_ && interruptAfter_-- <= 0) {
    size_t keep = std::min(request.body.size(), static_cast<size_t>(std::max<int64_t>(*interruptKeep_, 0)));
    upload.data.append(request.body, 0, keep);
    interruptKeep_.reset();
    return errorReply(500, "interrupted");
  }
  upload.data += request.body;
  // Only when the last byte arrives is the hash checked. On a mismatch, finish drops all bytes, so
  // the client must restart the upload from offset 0 after the 422.
  if (static_cast<int64_t>(upload.data.size()) == upload.size && !finish(upload)) {
    return errorReply(422, "checksum mismatch");
  }
  return edited(Route::kUploadChunk, receipt(upload));
}

bool FakeSite::finish(Upload& upload) {
  // The upload stays listed but unverified, so a later open with the same hash and size resumes it
  // from offset 0.
  if (base::Sha256Hex(upload.data) != upload.sha256) {
    upload.data.clear();
    return false;
  }
  upload.verified = true;
  Item item;
  item.id = newID();
  item.sha256 = upload.sha256;
  item.size = upload.size;
  item.folder = upload.folder;
  item.filename = upload.filename;
  item.title = upload.filename;
  // Storing the item by hash means a later open of the same recording gets the item instead of a
  // new upload. The title starts as the filename.
  items_[item.sha256] = item;
  return true;
}

}  // namespace corvellan::syncer::fakesite
