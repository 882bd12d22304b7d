/*
 * Runs a fake HTTP site on a loopback socket that it owns. The constructor binds a free port and
 * starts an accept thread, and each accepted connection gets its own thread running serve. serve
 * reads one request head, records it, asks route for a Response, writes it and closes the
 * connection. route checks the method and the bearer token before handing off to listing or audio.
 * Requests, episodes, queued replies, scope and the last request id are all guarded by mu_, and
 * the destructor releases silent or stalled replies through stopped_ before joining every thread.
 */
#include "internal/syncer/testing/fake_site_podcasts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/base/crypto.h"
#include "internal/base/time.h"

namespace corvellan::syncer::fakesite {

namespace json = base::json;

namespace {

constexpr std::string_view kAudioPrefix = "/api/podcasts/";
constexpr std::string_view kAudioSuffix = "/audio";

// send may write only part of the data, so this loops until all of it is out and retries on EINTR.
// MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE, and a zero-byte send
// also counts as failure.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Strips spaces and tabs from both ends, plus a trailing CR, from a header name or value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one request head (no request of the copier has a body); false when the peer sent none.
bool readRequest(int fd, Recorded* request) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Gives up once more than 64 KiB has arrived without the blank line that ends the head.
    if (head.size() > 65536) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buffer, static_cast<size_t>(n));
  }
  // Anything after the blank line is dropped, since only the head is read.
  head.resize(head.find("\r\n\r\n"));
  size_t lineEnd = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, lineEnd);
  size_t space1 = line.find(' ');
  size_t space2 = line.find(' ', space1 + 1);
  // The request line needs two spaces: "GET /api/podcasts?x=1 HTTP/1.1" gives method "GET", target
  // "/api/podcasts?x=1" and path "/api/podcasts".
  if (space1 == std::string_view::npos || space2 == std::string_view::npos) return false;
  request->method = std::string(line.substr(0, space1));
  request->target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
  request->path = request->target.substr(0, request->target.find('?'));
  std::string_view rest =
      lineEnd == std::string::npos ? std::string_view() : std::string_view(head).substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t colon = header.find(':');
    // Header lines without a colon are skipped, and repeated headers are all kept in order.
    if (colon == std::string_view::npos) continue;
    request->headers.emplace_back(std::string(trim(header.substr(0, colon))),
                                  std::string(trim(header.substr(colon + 1))));
  }
  return true;
}

// "bytes=N-" with N a decimal number; nullopt for anything else.
std::optional<int64_t> rangeStart(const std::string& range) {
  constexpr std::string_view kPrefix = "bytes=";
  // Rejects "bytes=" and "bytes=-", and also any closed range such as "bytes=0-99", because that
  // does not end with '-'; "bytes=1500-" yields 1500.
  if (!range.starts_with(kPrefix) || !range.ends_with("-") || range.size() == kPrefix.size() + 1) return std::nullopt;
  int64_t value = 0;
  for (size_t i = kPrefix.size(); i + 1 < range.size(); ++i) {
    char c = range[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string errorBody(std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  return json::Encode(v);
}

}  // namespace

// Port 0 lets the kernel pick a free port, which getsockname then reads back; any failure here
// aborts the test run.
PodcastSite::PodcastSite() : token_(base::RandomHex(24)), scope_(base::RandomHex(32)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "fake podcast site: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

PodcastSite::~PodcastSite() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Setting stopping_ under the lock and notifying wakes every serve thread that is holding a
    // silent or stalled reply.
    stopped_.notify_all();
  }
  // Wakes the blocked accept; the loop then ends.
  ::shutdown(listener_, SHUT_RDWR);
  // The accept thread is joined before connections_ is taken, so no new connection thread can be
  // added after the swap.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

std::string PodcastSite::Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The session holds the fake's token and an expiry one hour from now; it is saved with the fake's
// address and an empty client id and secret.
base::Error PodcastSite::Authorize(Vault& vault) const {
  json::Value session = json::Value::object();
  session["siteToken"] = token_;
  session["expires"] = base::Time::NowUTC().Add(std::chrono::hours(1)).Format();
  return vault.Save(Credentials{Address(), "", "", json::Encode(session)});
}

void PodcastSite::SetScope(std::string scope) {
  std::lock_guard lock(mu_);
  scope_ = std::move(scope);
}

std::string PodcastSite::Scope() const {
  std::lock_guard lock(mu_);
  return scope_;
}

void PodcastSite::SetEpisodes(std::vector<Episode> episodes) {
  std::lock_guard lock(mu_);
  episodes_ = std::move(episodes);
}

void PodcastSite::SetAudio(const std::string& id, std::string audio) {
  std::lock_guard lock(mu_);
  for (Episode& e : episodes_) {
    // Every episode with this id gets the audio; an unknown id changes nothing.
    if (e.id == id) e.audio = audio;
  }
}

void PodcastSite::EditListing(std::function<void(json::Value&)> edit) {
  std::lock_guard lock(mu_);
  editListing_ = std::move(edit);
}

void PodcastSite::QueueAudio(AudioReply reply) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(reply));
}

std::vector<Recorded> PodcastSite::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Recorded> PodcastSite::AudioRequests() const {
  std::vector<Recorded> out;
  // Uses the same prefix and suffix test as route, applied to a copy of the recorded requests.
  for (Recorded& r : Requests()) {
    if (r.path.starts_with(kAudioPrefix) && r.path.ends_with(kAudioSuffix)) out.push_back(std::move(r));
  }
  return out;
}

void PodcastSite::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string PodcastSite::LastRequestID() const {
  std::lock_guard lock(mu_);
  return lastRequestID_;
}

void PodcastSite::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other error, such as the one after the destructor's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // Checked under the same lock the destructor takes, so a connection accepted during shutdown
    // is closed instead of getting a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void PodcastSite::serve(int fd) {
  // A client that connects and never asks must not keep the fake from stopping.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Recorded request;
  // A connection that sends no complete head, or times out, is closed without a reply and is not
  // recorded.
  if (!readRequest(fd, &request)) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before routing, so rejected requests (405, 401, 404) also appear in Requests.
    requests_.push_back(request);
  }
  Response reply = route(request);
  // A silent reply sends nothing and keeps the socket open until the fake stops.
  if (reply.silent) {
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [this] { return stopping_; });
    lock.unlock();
    ::close(fd);
    return;
  }

  // Each sent reply gets a fresh id; silent replies never change lastRequestID_.
  std::string id = base::RandomHex(12);
  {
    std::lock_guard lock(mu_);
    lastRequestID_ = id;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\nConnection: close\r\n";
  head += "X-Corvellan-Request-ID: " + id + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  std::string_view body = reply.body;
  // cutAfter wins over stallAfter. With a 100-byte body, cutAfter 40 sends 40 bytes and closes,
  // while stallAfter 40 sends 40 bytes and then waits; a limit at or beyond the body length sends
  // the whole body.
  const int64_t stop = reply.cutAfter >= 0 ? reply.cutAfter : reply.stallAfter;
  if (stop >= 0 && stop < static_cast<int64_t>(body.size())) body = body.substr(0, static_cast<size_t>(stop));
  // The stall only holds the connection if the head and the body were both sent.
  if (sendAll(fd, head) && sendAll(fd, body) && reply.stallAfter >= 0) {
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [this] { return stopping_; });
  }
  ::close(fd);
}

PodcastSite::Response PodcastSite::route(const Recorded& request) {
  Response unauthorized{401, {{"Content-Type", "application/json"}}, errorBody("unauthorized")};
  // The method is checked before the token, so a POST without a token gets 405, not 401.
  if (request.method != "GET") return Response{405, {{"Content-Type", "application/json"}}, errorBody("method")};
  if (request.Header("Authorization") != "Bearer " + token_) return unauthorized;
  if (request.path == "/api/podcasts") return listing();
  if (request.path.starts_with(kAudioPrefix) && request.path.ends_with(kAudioSuffix)) {
    // "/api/podcasts/abc/audio" yields the id "abc".
    std::string id = request.path.substr(kAudioPrefix.size());
    id.resize(id.size() - kAudioSuffix.size());
    return audio(request, id);
  }
  return Response{404, {{"Content-Type", "application/json"}}, errorBody("not found")};
}

PodcastSite::Response PodcastSite::listing() {
  std::lock_guard lock(mu_);
  json::Value items = json::Value::array();
  for (const Episode& e : episodes_) {
    json::Value item = json::Value::object();
    item["id"] = e.id;
    // The digest and size come from the audio itself unless the episode overrides them.
    item["sha256"] = e.sha256.value_or(base::Sha256Hex(e.audio));
    item["size"] = e.size.value_or(static_cast<int64_t>(e.audio.size()));
    item["folder"] = "Podcasts";
    item["title"] = e.title;
    item["filename"] = e.filename;
    items.push_back(std::move(item));
  }
  json::Value v = json::Value::object();
  v["scope"] = scope_;
  v["items"] = std::move(items);
  // The edit callback runs while mu_ is held, so it must not call back into this site.
  if (editListing_) editListing_(v);
  return Response{200, {{"Content-Type", "application/json; charset=utf-8"}}, json::Encode(v)};
}

PodcastSite::Response PodcastSite::audio(const Recorded& request, const std::string& id) {
  std::lock_guard lock(mu_);
  AudioReply shape;
  // Each audio request takes one queued reply, even when the id is unknown; with none queued, a
  // default AudioReply gives normal handling.
  if (!queued_.empty()) {
    shape = std::move(queued_.front());
    queued_.pop_front();
  }
  auto episode = std::find_if(episodes_.begin(), episodes_.end(), [&](const Episode& e) { return e.id == id; });
  Response r;
  // An error page takes precedence over everything else, including an unknown episode.
  if (shape.errorPage) {
    r.status = *shape.errorPage;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = "no audio here";
  } else if (episode == episodes_.end()) {
    r.status = 404;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = errorBody("not found");
  } else {
    const std::string& data = episode->audio;
    const auto size = static_cast<int64_t>(data.size());
    std::optional<int64_t> start;
    if (request.Has("Range") && !shape.ignoreRange) start = rangeStart(request.Header("Range"));
    if (start && *start >= size) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    } else if (start) {
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) +
                                                  "/" + std::to_string(size));
      r.body = data.substr(static_cast<size_t>(*start));
    } else {
      r.body = data;
    }
    r.headers.emplace_back("Content-Type", "audio/mpeg");
    // A forced status replaces 200, 206 and 416 alike, and the computed body is kept.
    if (shape.status) r.status = *shape.status;
  }
  // Trailing bytes are appended even to error pages and 404 bodies.
  r.body += shape.trailing;

  // An unset value leaves the header alone, an empty one removes it, and any other value replaces
  // it, with names compared regardless of case.
  auto set = [&r](const std::string& name, const std::optional<std::string>& value) {
    if (!value) return;
    std::erase_if(r.headers, [&](const auto& h) { return json::EqualFold(h.first, name); });
    if (!value->empty()) r.headers.emplace_back(name, *value);
  };
  set("Content-Type", shape.contentType);
  set("Content-Range", shape.contentRange);
  // Without a length the body ends when the connection closes, so bytes beyond the episode can be sent.
  std::string length = shape.trailing.empty() ? std::to_string(r.body.size()) : "";
  // An explicit contentLength overrides the rule above: a number restores a length even with
  // trailing bytes, and "" removes it.
  if (shape.contentLength) length = *shape.contentLength;
  if (!length.empty()) r.headers.emplace_back("Content-Length", length);
  // Extra headers are appended last, so they can duplicate headers already present.
  for (const auto& header : shape.headers) r.headers.push_back(header);
  r.silent = shape.silent;
  r.cutAfter = shape.cutAfter;
  r.stallAfter = shape.stallAfter;
  return r;
}

}  // namespace corvellan::syncer::fakesite
