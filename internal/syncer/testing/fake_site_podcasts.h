// A fake library site for the podcast copier's tests: the selection at GET "/api/podcasts" and each episode's
// audio at GET "/api/podcasts/{id}/audio", served on 127.0.0.1. It speaks HTTP/1.1 over a plain socket of
// its own, one reply per connection, so that a test decides every byte of a reply: a body cut short, a stall
// in the middle, a wrong "Content-Range", a missing "Content-Length", bytes beyond the episode. Range
// requests ("bytes=N-") are answered like a real server answers them unless a queued reply says otherwise.
// Every request is recorded and every reply carries an "X-Corvellan-Request-ID".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/vault.h"

namespace corvellan::syncer::fakesite {

// One selected episode.
struct Episode {
  std::string id;  // 48 lower-case hexadecimal digits
  std::string title;
  std::string filename = "episodio.mp3";
  std::string audio;  // what the audio route serves
  // What the listing says instead of the audio's own digest and length.
  std::optional<std::string> sha256;
  std::optional<int64_t> size;
};

// How one audio reply departs from a well-behaved server.
// Every member has an initializer, so that replies written with a few designated members compile cleanly.
struct AudioReply {
  std::optional<int> errorPage{};            // this status, with a short text page instead of the audio
  std::optional<int> status{};               // this status instead of 200 or 206, the audio kept
  bool ignoreRange = false;                // 200 and the whole episode, whatever the Range says
  std::optional<std::string> contentType{};  // instead of "audio/mpeg"; "" leaves the header out
  std::optional<std::string> contentRange{}; // instead of the computed one; "" leaves it out
  std::optional<std::string> contentLength{};  // instead of the body's length; "" leaves it out (ends at close)
  bool silent = false;      // sends nothing at all until the fake stops
  int64_t cutAfter = -1;    // closes the connection after this many bytes of the body
  int64_t stallAfter = -1;  // after this many bytes of the body, sends nothing more until the fake stops
  std::string trailing{};     // bytes sent after the body, which then has no length and ends at close
  std::vector<std::pair<std::string, std::string>> headers{};
};

class PodcastSite {
 public:
  PodcastSite();
  ~PodcastSite();
  PodcastSite(const PodcastSite&) = delete;
  PodcastSite& operator=(const PodcastSite&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Address() const;
  // The bearer token the fake accepts; other requests get a 401.
  const std::string& Token() const { return token_; }
  // Stores a session for this fake in `vault`, as an approved pairing would.
  base::Error Authorize(Vault& vault) const;

  // The selection: its scope and its episodes, in listing order.
  void SetScope(std::string scope);
  std::string Scope() const;
  void SetEpisodes(std::vector<Episode> episodes);
  void SetAudio(const std::string& id, std::string audio);
  // Changes the listing's JSON before it is sent (for listings no real site would send).
  void EditListing(std::function<void(base::json::Value&)> edit);
  // The next audio request gets this reply (queued, one per request).
  void QueueAudio(AudioReply reply);

  // Every request received, oldest first; the audio requests alone.
  std::vector<Recorded> Requests() const;
  std::vector<Recorded> AudioRequests() const;
  void ClearRequests();
  std::string LastRequestID() const;

 private:
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool silent = false;
    int64_t cutAfter = -1;
    int64_t stallAfter = -1;
  };

  void acceptLoop();
  void serve(int fd);
  Response route(const Recorded& request);
  Response listing();
  Response audio(const Recorded& request, const std::string& id);

  int listener_ = -1;
  int port_ = 0;
  std::string token_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::vector<Recorded> requests_;
  std::string lastRequestID_;
  std::string scope_;
  std::vector<Episode> episodes_;
  std::function<void(base::json::Value&)> editListing_;
  std::deque<AudioReply> queued_;
};

}  // namespace corvellan::syncer::fakesite
