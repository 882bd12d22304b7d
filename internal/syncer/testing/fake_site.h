// A fake library site for tests, served on 127.0.0.1 over plain HTTP. It is written from what the site
// client sends and relies on: it keeps pairings, sessions, recordings and uploads (with the bytes received),
// records every request for assertions, stamps every reply with an "X-Corvellan-Request-ID", and has knobs
// for the failures the client must survive. Further routes (names, podcasts, the release notice) are added
// with Handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/http.h"
#include "internal/base/json.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace corvellan::syncer::fakesite {

// The routes the fake knows by name.
enum class Route {
  kHealth,        // GET /api/health
  kDeviceStart,   // POST /api/device/start
  kDevicePoll,    // POST /api/device/poll
  kLogout,        // POST /api/logout
  kUploadOpen,    // POST /api/uploads
  kUploadStatus,  // POST /api/uploads/{id}/status
  kUploadChunk,   // PUT /api/uploads/{id}
  kOther,         // anything else, including routes added with Handle
};

// A request as the fake received it.
struct Recorded {
  Route route = Route::kOther;
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name in any letter case; empty when absent (see Has).
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// A reply as the fake sends it.
struct Reply {
  Reply() = default;
  Reply(int status, std::string contentType, std::string body)
      : status(status), contentType(std::move(contentType)), body(std::move(body)) {}

  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Leave out the request reference header.
  bool noRequestID = false;
  // Hold the reply back until Release() is called or the fake stops (a site that never answers).
  bool hang = false;

  static Reply JSON(const base::json::Value& value, int status = 200);
  // The same reply, held back until Release.
  Reply Held() const {
    Reply held = *this;
    held.hang = true;
    return held;
  }
};

// A JSON object of exactly `size` bytes once encoded: `value` (an object) with a padding member added.
std::string PaddedJSON(base::json::Value value, size_t size);

// A recording the fake holds.
struct Item {
  std::string id;
  std::string sha256;
  int64_t size = 0;
  std::string folder;
  std::string filename;
  std::string title;
  bool removed = false;
  base::json::Value extra = base::json::Value::object();  // further members sent with the item
};

// An upload in progress.
struct Upload {
  std::string id;
  std::string sha256;
  int64_t size = 0;
  std::string folder;
  std::string filename;
  std::string recorder;
  std::string sourcePath;
  std::string fileDate;
  std::string data;  // the bytes received so far
  bool verified = false;
};

// A session handed out by an approved pairing.
struct Session {
  std::string token;
  bool revoked = false;
};

// An HTTP client that gives every exchange `limit` instead of the limit it asks for, so that tests of time
// limits do not wait minutes.
std::shared_ptr<base::http::Client> ClientWithLimit(std::chrono::milliseconds limit);

class FakeSite {
 public:
  FakeSite();
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Address() const;
  int Port() const { return port_; }

  // What the health check says.
  void SetService(std::string service, bool loginConfigured = true);

  // Pairing. Pairings are approved by Approve or, with auto-approval, at the first poll.
  void SetAutoApprove(bool on);
  void Approve();  // every pending pairing
  // The pairing start reply's verification address ("" = the fake's own "/?code=..."), lifetime, and the
  // lengths of the identifier and secret.
  void SetVerificationURL(std::string url);
  void SetPairingLifetime(int64_t seconds);
  void SetPairingIDLength(size_t length);
  // The poll reply of an approved pairing: session lifetime, upload permission (absent when nullopt) and,
  // when set, the token to hand out instead of a fresh one.
  void SetSessionLifetime(int64_t seconds);
  void SetUploadAllowed(std::optional<bool> allowed);
  void SetSessionToken(std::string token);
  // The remember flag of the last pairing start, and the tokens handed out.
  std::optional<bool> LastRemember() const;
  std::vector<Session> Sessions() const;
  // Forgets a session, so the next exchange that carries it gets a 401.
  void RevokeSession(const std::string& token);

  // Recordings and uploads.
  void AddItem(Item item);
  std::optional<Item> FindItem(const std::string& sha256) const;
  std::vector<Upload> Uploads() const;
  // Upload identifiers in upper case.
  void SetUpperCaseUploadIDs(bool on);
  // After `after` more chunks were taken, the next one keeps only its first `keep` bytes and is answered
  // with status 500: an interrupted send.
  void InterruptChunk(int after, int64_t keep);

  // Canned replies: the next request of that route gets `reply` instead of the normal handling (queued, one
  // per request). Edits change the JSON of every normal reply of that route before it is sent; they run
  // under the fake's lock and must not call back into it.
  void Queue(Route route, Reply reply);
  void Edit(Route route, std::function<void(base::json::Value&)> edit);
  void ClearEdits();
  void ClearQueue();
  // Lets every held ("hang") reply go, and every later one at once.
  void Release();

  // An extra route: `handler` answers requests of that method whose path matches `path` exactly, or begins
  // with it when it ends with "*".
  void Handle(std::string method, std::string path, std::function<Reply(const Recorded&)> handler);

  // Every request received, oldest first.
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(Route route) const;
  size_t Count(Route route) const;
  void ClearRequests();
  // The request reference sent with the last reply.
  std::string LastRequestID() const;

 private:
  struct Extra {
    std::string method;
    std::string path;
    std::function<Reply(const Recorded&)> handler;
  };
  struct Pairing {
    std::string secret;
    bool approved = false;
  };

  Reply dispatch(const Recorded& request);
  Reply handle(const Recorded& request);
  Reply health();
  Reply deviceStart(const Recorded& request);
  Reply devicePoll(const Recorded& request);
  Reply logout(const Recorded& request);
  Reply uploadOpen(const Recorded& request);
  Reply uploadStatus(const Recorded& request);
  Reply uploadChunk(const Recorded& request);
  // The session of the request's bearer token, or nullptr (the caller answers 401). mu_ is held.
  const Session* authorized(const Recorded& request) const;
  base::json::Value receipt(const Upload& upload) const;
  // All bytes are in: checks them and makes the recording an item; false (and the bytes dropped) on a
  // mismatch.
  bool finish(Upload& upload);
  base::json::Value itemJSON(const Item& item) const;
  std::string newID();
  Reply edited(Route route, base::json::Value value, int status = 200);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool releasing_ = false;
  uint64_t serial_ = 0;
  std::string lastRequestID_;
  std::vector<Recorded> requests_;
  std::map<Route, std::deque<Reply>> queued_;
  std::map<Route, std::vector<std::function<void(base::json::Value&)>>> edits_;
  std::vector<Extra> extras_;

  std::string service_ = "Corvellan";
  bool loginConfigured_ = true;
  bool autoApprove_ = false;
  std::string verificationURL_;
  int64_t pairingLifetime_ = 600;
  size_t pairingIDLength_ = 48;
  int64_t sessionLifetime_ = 28800;
  std::optional<bool> uploadAllowed_;
  std::string sessionToken_;
  std::optional<bool> lastRemember_;
  std::map<std::string, Pairing> pairings_;
  std::vector<Session> sessions_;

  std::map<std::string, Item> items_;  // by sha256
  std::map<std::string, Upload> uploads_;  // by id
  bool upperCaseIDs_ = false;
  int interruptAfter_ = 0;
  std::optional<int64_t> interruptKeep_;
};

}  // namespace corvellan::syncer::fakesite
