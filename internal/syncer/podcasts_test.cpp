/*
 * Tests for the podcast copy. The Podcasts fixture builds a store, a registered recorder with a
 * PODCAST folder, a fake site that serves a listing and audio, and a SiteRemote pointed at it.
 * Each test sets episodes and queued audio replies on the fake, runs SyncPodcasts, and then checks
 * the episode files, the partial files, the index, the requests the fake received and the
 * diagnostics events in the order they were logged. Two free-standing tests call podcastFilename
 * and verifyPodcast directly. The expected texts copy the message constants of podcasts.cpp, so a
 * change of wording there must be repeated here.
 */
#include "internal/syncer/podcasts.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/diagnostics/log.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site.h"
#include "internal/syncer/store.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/testing/fake_site_podcasts.h"
#include "internal/syncer/vault.h"

namespace corvellan::syncer {
namespace {

using base::Context;
using fakesite::AudioReply;
using fakesite::Episode;
namespace json = base::json;

// These must equal the user-facing messages of podcasts.cpp byte for byte, because the tests
// compare Message() with them exactly.
constexpr const char* kIncomplete = "podcast incompleto; será retomado na próxima conexão";
constexpr const char* kDigestMismatch = "podcast não passou na verificação SHA-256; nenhum áudio foi substituído";
constexpr const char* kNotAuthorized = "a biblioteca não autorizou ou não concluiu o download do podcast";
constexpr const char* kDifferentFile = "já existe um arquivo diferente no destino do podcast; preservado";
constexpr const char* kBadSelection = "seleção de podcasts inválida";
constexpr const char* kBadIndex = "índice de podcasts inválido; preservado";
constexpr const char* kBadRange = "intervalo de retomada de podcast inválido";

// Deterministic bytes that differ from position to position, so a misplaced range shows in the digest.
std::string audio(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  // Each byte is the low eight bits of a 32-bit state that is advanced by three shift-xor steps
  // and started from `seed`. The same seed always gives the same bytes, so a test can rebuild an
  // episode's audio to compare a file or a prefix of it.
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// Builds the SiteItem the listing carries for `e`. An episode's sha256 or size override wins
// (tests use it to make the listing disagree with the audio); otherwise both are computed from the
// audio, so podcastFilename(itemOf(e)) is the name SyncPodcasts computes.
SiteItem itemOf(const Episode& e) {
  SiteItem item;
  item.id = e.id;
  item.sha256 = e.sha256.value_or(base::Sha256Hex(e.audio));
  item.size = e.size.value_or(static_cast<int64_t>(e.audio.size()));
  item.title = e.title;
  item.filename = e.filename;
  return item;
}

// Gives "operation:kind", plus ":status" when a reply's status was recorded. A download that
// failed before any reply shows as "podcast_download:filesystem", and one after a resumed reply
// shows as "podcast_download:filesystem:206".
std::string stamp(const diagnostics::Event& e) {
  std::string out = e.operation + ":" + e.kind;
  if (e.status != 0) out += ":" + std::to_string(e.status);
  return out;
}

class Podcasts : public ::testing::Test {
 protected:
  // The recorder's marker ID goes into the config, so the marker check at the start of
  // SyncPodcasts passes. The destination gives splitSiteDestination the fake's origin, and the
  // PODCAST folder exists so that podcastRoot finds exactly one folder.
  void SetUp() override {
    auto opened = OpenStore(data.path());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store = *opened;
    auto marker = Register(recorder.path(), kDefaultRecorderName);
    ASSERT_TRUE(marker.ok()) << marker.error().Message();
    ASSERT_TRUE(store->Update([&](State& s) {
                       s.config.recorderOnly = true;
                       s.config.recorderId = marker->ID;
                       s.config.destination = "site:" + fake.Address() + "/Shiurim";
                       return Error();
                     }).ok());
    ASSERT_TRUE(base::MkdirAll(folder(), 0700).ok());
    site.AllowLoopback = true;
    site.Diagnostics = log;
    site.Vault = vault;
    // A 20 s limit, so that only the tests that lower it on purpose reach a time limit.
    site.Client = fakesite::ClientWithLimit(std::chrono::seconds(20));
    ASSERT_TRUE(site.SetEndpoint(fake.Address()).ok());
    ASSERT_TRUE(fake.Authorize(*vault).ok());
  }

  Episode episode(std::string title, size_t size, uint32_t seed) {
    // The identifier must pass podcastIDPattern (48 lower-case hex characters) and "episodio.mp3"
    // must pass the ".mp3" test, or validItem rejects the item. The two empty optionals leave the
    // digest and size to be derived from the audio.
    return Episode{base::RandomHex(24), std::move(title), "episodio.mp3", audio(size, seed), {}, {}};
  }

  PodcastSync sync(const Context& ctx = Context::Background()) {
    // Cleared on each call, so `titles` holds only the progress calls of this pass.
    titles.clear();
    return site.SyncPodcasts(ctx, *store, recorder.path(), [this](const std::string& t) { titles.push_back(t); });
  }

  std::string folder(const std::string& name = "PODCAST") const { return recorder.Join(name); }
  std::string file(const Episode& e) const { return base::JoinPath(folder(), podcastFilename(itemOf(e))); }
  // The fake's scope is the one the listing reports, so this is the path downloadPodcast uses for
  // `e`.
  std::string partial(const Episode& e) const { return podcastPartial(folder(), fake.Scope(), e.id); }
  std::string index() const { return recorder.Join(kPodcastIndexFile); }

  // The events recorded since the last call.
  std::vector<std::string> newEvents() {
    std::vector<std::string> out;
    // `seen` counts the events already returned. The log only grows, so the events from `seen` on
    // are the new ones.
    auto events = log->Snapshot().events;
    for (size_t i = seen; i < events.size(); ++i) out.push_back(stamp(events[i]));
    seen = events.size();
    return out;
  }

  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    // "-" marks a request without Range, which is a download from byte 0.
    for (const auto& r : fake.AudioRequests()) out.push_back(r.Has("Range") ? r.Header("Range") : "-");
    return out;
  }

  base::TempDir data;
  base::TempDir recorder;
  fakesite::PodcastSite fake;
  std::shared_ptr<Store> store;
  std::shared_ptr<diagnostics::Log> log = diagnostics::Log::New("test", "");
  std::shared_ptr<SessionVault> vault = std::make_shared<SessionVault>();
  SiteRemote site;
  std::vector<std::string> titles;
  size_t seen = 0;
};

TEST_F(Podcasts, DownloadsSelectionThenCountsUnchangedEpisodesWithoutReadingThem) {
  Episode a = episode("Parashat Noach: aula 1/2", 70000, 1);
  Episode b = episode("Tehilim", 1, 2);
  // A fixed identifier makes the bracketed part of the expected name known: its first 12
  // characters.
  a.id = "0123456789abcdef0123456789abcdef0123456789abcdef";
  fake.SetEpisodes({a, b});

  auto first = sync();
  ASSERT_TRUE(first.error.ok()) << first.error.Message();
  EXPECT_EQ(first.result.Selected, 2);
  EXPECT_EQ(first.result.Added, 2);
  EXPECT_EQ(first.result.Kept, 0);
  EXPECT_EQ(first.result.Folder, "PODCAST");
  EXPECT_EQ(titles, (std::vector<std::string>{a.title, b.title}));
  // As this name shows, the recording naming rule turns the title's ':' and '/' into '-'.
  EXPECT_EQ(file(a), folder() + "/Parashat Noach- aula 1-2 [0123456789ab].MP3");
  EXPECT_TRUE(base::ReadTestFile(file(a)) == a.audio);
  EXPECT_TRUE(base::ReadTestFile(file(b)) == b.audio);
  EXPECT_FALSE(base::Exists(partial(a)));
  EXPECT_FALSE(base::Exists(partial(b)));
  // The partial file is created with mode 0600 and renamed into place, so the episode keeps that
  // mode.
  EXPECT_EQ(base::Lstat(file(a))->mode & 07777, 0600u);
  // Only the listing's exchange leaves an event; a successful copy records nothing of its own.
  EXPECT_EQ(newEvents(), std::vector<std::string>{"podcast_sync:success:200"});

  // The listing goes through the request core; the audio is fetched with the token and nothing else.
  auto requests = fake.Requests();
  // One listing request, then one audio request for each episode, in listing order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/podcasts");
  EXPECT_EQ(requests[0].Header("X-Corvellan-Recording-Scope"), "RECORDER");
  EXPECT_EQ(requests[1].target, "/api/podcasts/" + a.id + "/audio");
  EXPECT_EQ(requests[2].target, "/api/podcasts/" + b.id + "/audio");
  for (const auto& r : fake.AudioRequests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + fake.Token());
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) names.insert(name);
    // Host and Accept come from the HTTP library; the program adds only the token (and Range to resume).
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "Authorization"}));
  }

  // The index, byte for byte: keys in byte order, entries as last seen on disk.
  auto entry = [&](const Episode& e) {
    auto info = *base::Stat(file(e));
    return "\"" + fake.Scope() + "/" + e.id + "\":{\"filename\":" + json::Quote(podcastFilename(itemOf(e))) +
           ",\"sha256\":\"" + base::Sha256Hex(e.audio) + "\",\"size\":" + std::to_string(e.audio.size()) +
           ",\"modified\":" + std::to_string(info.mtimeSec * 1000000000 + info.mtimeNsec) + "}";
  };
  // Both keys are "scope/id" with the same scope, so the order of the two entries follows the
  // identifiers' byte order.
  const bool aFirst = a.id < b.id;
  EXPECT_EQ(base::ReadTestFile(index()), "{" + entry(aFirst ? a : b) + "," + entry(aFirst ? b : a) + "}");
  EXPECT_EQ(base::Lstat(index())->mode & 07777, 0600u);

  // Same length and modification time, other bytes: an unchanged entry means the file is not read again,
  // and the index is not rewritten.
  auto before = *base::Stat(file(a));
  auto indexBefore = *base::Stat(index());
  // Other bytes with the same length and the old modification time restored: the index entry's
  // filename, sha256, size and modification time all still match, so SyncPodcasts takes the file
  // as known and does not read it.
  base::WriteTestFile(file(a), audio(a.audio.size(), 99));
  ASSERT_TRUE(base::SetModTime(file(a), before.mtimeSec, before.mtimeNsec).ok());
  fake.ClearRequests();
  auto second = sync();
  ASSERT_TRUE(second.error.ok()) << second.error.Message();
  EXPECT_EQ(second.result.Selected, 2);
  EXPECT_EQ(second.result.Added, 0);
  EXPECT_EQ(second.result.Kept, 2);
  EXPECT_TRUE(titles.empty());
  EXPECT_TRUE(fake.AudioRequests().empty());
  // The entry built from the unchanged Stat equals the stored one, so the index is not written
  // again.
  EXPECT_TRUE(base::Stat(index())->SameVersion(indexBefore));

  // A changed modification time makes it read, and the other bytes are found and left alone.
  ASSERT_TRUE(base::SetModTime(file(a), before.mtimeSec + 1, 0).ok());
  auto third = sync();
  // The digest check now sees the other bytes. The pass returns before ++Kept, which is why Kept
  // stays 0.
  EXPECT_EQ(third.error.Message(), kDifferentFile);
  EXPECT_EQ(third.result.Kept, 0);
  EXPECT_TRUE(base::ReadTestFile(file(a)) == audio(a.audio.size(), 99));
  // Each pass leaves a success event for the listing exchange. Only the failed third pass adds
  // "podcast_sync:unknown", recorded by SyncPodcasts' `failed` lambda.
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"podcast_sync:success:200", "podcast_sync:success:200",
                                                   "podcast_sync:unknown"}));
}

TEST_F(Podcasts, InterruptedDownloadResumesWithRange) {
  struct Case {
    const char* name;
    AudioReply reply;
    std::chrono::milliseconds limit;  // the client's time limit for the interrupted attempt
    bool cancel;                      // the pass is cancelled once the bytes arrived
  } cases[] = {
      {"connection cut", AudioReply{.cutAfter = 40000}, std::chrono::seconds(20), false},
      {"time limit", AudioReply{.stallAfter = 40000}, std::chrono::milliseconds(500), false},
      {"cancelled pass", AudioReply{.stallAfter = 40000}, std::chrono::seconds(20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode e = episode(std::string("Shiur ") + c.name, 100000, 7);
    fake.SetEpisodes({e});
    fake.ClearRequests();
    fake.QueueAudio(c.reply);
    site.Client = fakesite::ClientWithLimit(c.limit);
    newEvents();

    // The canceller thread polls the partial file and cancels the pass once it holds 40000 bytes.
    // Cases without cancel leave the thread at once.
    Context ctx = Context::Background().WithCancel();
    std::atomic<bool> done = false;
    std::thread canceller([&] {
      if (!c.cancel) return;
      while (!done && !(base::Exists(partial(e)) && base::Stat(partial(e))->size == 40000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ctx.Cancel();
    });
    auto first = sync(ctx);
    // Set only after sync returns, so the canceller stops polling even when the partial file never
    // reaches 40000 bytes.
    done = true;
    canceller.join();
    ASSERT_FALSE(first.error.ok());
    // A failure while the body arrives is the failure itself, not the message of an unreachable site.
    EXPECT_TRUE(first.error.Message().starts_with("GET " + fake.Address() + "/api/podcasts/" + e.id + "/audio: "))
        << first.error.Message();
    // Only the 500 ms case runs into the client's time limit.
    EXPECT_EQ(first.error.Has(base::Tag::kDeadlineExceeded), c.limit < std::chrono::seconds(1));
    EXPECT_EQ(first.error.Has(base::Tag::kCanceled), c.cancel);
    EXPECT_EQ(first.result.Selected, 1);
    EXPECT_EQ(first.result.Added, 0);
    EXPECT_FALSE(base::Exists(file(e)));
    ASSERT_TRUE(base::Exists(partial(e)));
    EXPECT_EQ(base::Lstat(partial(e))->mode & 07777, 0600u);
    EXPECT_TRUE(base::ReadTestFile(partial(e)) == e.audio.substr(0, 40000));
    auto events = log->Snapshot().events;
    ASSERT_GE(events.size(), 2u);
    // The download's event comes second to last: PendingEvent's destructor logs it when
    // downloadPodcast returns, before `failed` logs the pass. Its kind stays "filesystem" because
    // the 200 head was accepted, and the failure came from the body after that.
    const auto& download = events[events.size() - 2];
    EXPECT_EQ(download.operation, "podcast_download");
    EXPECT_EQ(download.kind, "filesystem");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.requestId, fake.LastRequestID());
    EXPECT_EQ(stamp(events.back()), "podcast_sync:unknown");
    // The pass-level event carries no request identifier; only the download's event does.
    EXPECT_EQ(events.back().requestId, "");

    site.Client = fakesite::ClientWithLimit(std::chrono::seconds(20));
    auto second = sync();
    ASSERT_TRUE(second.error.ok()) << second.error.Message();
    EXPECT_EQ(second.result.Added, 1);
    // On the second pass the digest read finds 40000 bytes in the partial file. That length
    // becomes the offset, so the request asks for "bytes=40000-".
    EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "bytes=40000-"}));
    EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
    EXPECT_FALSE(base::Exists(partial(e)));
  }
}

// Replies to a resumed request (30000 bytes already on the recorder), and what each leaves behind.
TEST_F(Podcasts, ResumedReplies) {
  const std::string kept = "kept";
  const std::string emptied = "emptied";
  const std::string deleted = "deleted";
  // For a 200 reply to a resumed request, downloadPodcast truncates the partial file before it
  // checks Content-Length. That is why a 200 with a wrong length leaves it "emptied", while a 206
  // with a wrong length leaves the 30000 bytes "kept".
  struct Case {
    const char* name;
    AudioReply reply;
    std::string error;  // "" for success
    std::string partialAfter;
    std::string kind;  // of the download's event
  } cases[] = {
      {"range honoured", AudioReply{}, "", deleted, ""},
      {"whole episode with 200", AudioReply{.ignoreRange = true}, "", deleted, ""},
      {"206 with another total", AudioReply{.contentRange = "bytes 30000-99999/100001"}, kBadRange, kept, "filesystem"},
      {"206 with another start", AudioReply{.contentRange = "bytes 0-99999/100000"}, kBadRange, kept, "filesystem"},
      {"206 without Content-Range", AudioReply{.contentRange = ""}, kBadRange, kept, "filesystem"},
      {"length of the whole episode", AudioReply{.contentLength = "100000"}, "tamanho do download do podcast inválido",
       kept, "filesystem"},
      {"200 with a wrong length", AudioReply{.ignoreRange = true, .contentLength = "70000"},
       "tamanho do download do podcast inválido", emptied, "filesystem"},
      {"body cut short without a length", AudioReply{.contentLength = "", .cutAfter = 50000}, kIncomplete, "short",
       "filesystem"},
      {"one byte more", AudioReply{.trailing = "x"}, kIncomplete, deleted, "filesystem"},
      {"not found", AudioReply{.errorPage = 404}, kNotAuthorized, kept, "http"},
      {"redirect", AudioReply{.errorPage = 302, .headers = {{"Location", "/elsewhere"}}}, kNotAuthorized, kept, "http"},
      {"range not satisfiable", AudioReply{.errorPage = 416}, kNotAuthorized, kept, "http"},
      {"a login page", AudioReply{.contentType = "Text/HTML; charset=utf-8"},
       "o download retornou uma página inesperada; confira a autorização do filtro e exporte o diagnóstico", kept,
       "unexpected_response"},
      {"a JSON error", AudioReply{.contentType = "application/json"},
       "o download retornou uma página inesperada; confira a autorização do filtro e exporte o diagnóstico", kept,
       "unexpected_response"},
      {"no content type", AudioReply{.contentType = ""}, "", deleted, ""},
  };
  // A reply one byte longer than the rest triggers the sink's overrun path, which discards the
  // partial file; a cut body keeps what came, to be resumed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode e = episode(c.name, 100000, 3);
    fake.SetEpisodes({e});
    fake.ClearRequests();
    fake.QueueAudio(c.reply);
    // With 30000 bytes on disk, the offset is 30000 and the remaining length is 70000. A 206 must
    // therefore carry "bytes 30000-99999/100000", and any Content-Length must be 70000.
    base::WriteTestFile(partial(e), e.audio.substr(0, 30000));
    newEvents();

    auto got = sync();
    EXPECT_EQ(got.error.Message(), c.error);
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=30000-"});
    if (c.error.empty()) {
      EXPECT_EQ(got.result.Added, 1);
      EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
      EXPECT_EQ(newEvents(), std::vector<std::string>{"podcast_sync:success:200"});
    } else {
      EXPECT_EQ(got.result.Added, 0);
      EXPECT_FALSE(base::Exists(file(e)));
      auto events = log->Snapshot().events;
      ASSERT_GE(events.size(), 2u);
      const auto& download = events[events.size() - 2];
      EXPECT_EQ(download.operation, "podcast_download");
      EXPECT_EQ(download.kind, c.kind);
      // The download's event records the reply's status: the error page's own status, 200 when the
      // fake ignored the range, and 206 otherwise.
      EXPECT_EQ(download.status, c.reply.errorPage.value_or(c.reply.ignoreRange ? 200 : 206));
      EXPECT_EQ(download.requestId, fake.LastRequestID());
      EXPECT_EQ(newEvents().back(), "podcast_sync:unknown");
    }
    if (c.partialAfter == deleted) {
      EXPECT_FALSE(base::Exists(partial(e)));
    } else if (c.partialAfter == kept) {
      EXPECT_TRUE(base::ReadTestFile(partial(e)) == e.audio.substr(0, 30000));
    } else if (c.partialAfter == emptied) {
      EXPECT_EQ(base::ReadTestFile(partial(e)), "");
    } else {
      // The "short" case: the 30000 bytes already there plus the 50000 received before the cut.
      EXPECT_TRUE(base::ReadTestFile(partial(e)) == e.audio.substr(0, 80000));
    }
    base::Ignore(base::RemoveIfExists(partial(e)), "the next case starts without a partial file");
  }
}

// One byte past the episode makes received exceed remaining, so the partial file is dropped. The
// next pass finds no partial file and starts without Range.
TEST_F(Podcasts, OversizedBodyRestartsFromZeroOnTheNextPass) {
  Episode e = episode("Aula", 5000, 4);
  fake.SetEpisodes({e});
  fake.QueueAudio(AudioReply{.trailing = "!"});
  auto first = sync();
  EXPECT_EQ(first.error.Message(), kIncomplete);
  EXPECT_FALSE(base::Exists(partial(e)));
  auto second = sync();
  ASSERT_TRUE(second.error.ok()) << second.error.Message();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-"}));
  EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
}

TEST_F(Podcasts, ByteBeyondTheEpisodeEndsTheCopyWhateverTheConnectionDoesNext) {
  // The extra byte comes with the episode's last bytes and the site then goes quiet: the copy stops at that
  // byte and drops the partial file, instead of waiting for the time limit and keeping a file longer than
  // the episode, which no later pass could continue.
  Episode e = episode("Aula", 5000, 27);
  fake.SetEpisodes({e});
  // The extra byte arrives with the last bytes and the reply then stalls. The sink's room of
  // remaining + 1 - received is reached in that chunk, so the exchange ends at once instead of
  // after 2 s.
  fake.QueueAudio(AudioReply{.stallAfter = 5001, .trailing = "!"});
  site.Client = fakesite::ClientWithLimit(std::chrono::seconds(2));
  auto first = sync();
  EXPECT_EQ(first.error.Message(), kIncomplete);
  EXPECT_FALSE(base::Exists(partial(e)));
  EXPECT_FALSE(base::Exists(file(e)));

  auto second = sync();
  ASSERT_TRUE(second.error.ok()) << second.error.Message();
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-"}));
  EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
}

TEST_F(Podcasts, AFailedWriteIsThatFailureEvenInTheChunkBeyondTheEpisode) {
  // 4990 bytes are on the recorder; the reply brings the last 10 and two more, and the file system refuses
  // to let the partial file grow past 4995 bytes.
  Episode e = episode("Aula", 5000, 28);
  fake.SetEpisodes({e});
  base::WriteTestFile(partial(e), e.audio.substr(0, 4990));
  fake.QueueAudio(AudioReply{.trailing = "!!"});
  // 4990 bytes on disk leave a remaining length of 10. The 12-byte chunk is cut to 11 (room), and
  // the write stops at the 4995-byte limit with EFBIG. The sink returns that write error before it
  // would mark an overrun.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 4995;
  // SIGXFSZ is ignored so that the process is not killed when it goes over the file size limit,
  // and the write returns EFBIG instead.
  auto signalBefore = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto got = sync();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, signalBefore);

  EXPECT_TRUE(got.error.Has(EFBIG)) << got.error.Message();
  EXPECT_TRUE(base::ReadTestFile(partial(e)) == e.audio.substr(0, 4995));
  EXPECT_FALSE(base::Exists(file(e)));
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"podcast_sync:success:200", "podcast_download:filesystem:206",
                                                   "podcast_sync:unknown"}));
}

TEST_F(Podcasts, DigestMismatchDeletesThePartialAndReplacesNothing) {
  Episode e = episode("Aula", 5000, 5);
  // The listing advertises a digest the audio cannot match. The whole body is received, FinishHex
  // differs, and the partial file is discarded under the kind "integrity". No index entry is ever
  // written.
  e.sha256 = base::Sha256Hex("something else");
  fake.SetEpisodes({e});
  auto got = sync();
  EXPECT_EQ(got.error.Message(), kDigestMismatch);
  EXPECT_EQ(got.result.Added, 0);
  EXPECT_FALSE(base::Exists(partial(e)));
  EXPECT_FALSE(base::Exists(file(e)));
  EXPECT_FALSE(base::Exists(index()));
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"podcast_sync:success:200", "podcast_download:integrity:200",
                                                   "podcast_sync:unknown"}));
}

TEST_F(Podcasts, PartialReplyToAFreshRequestMustCoverTheWholeEpisode) {
  Episode e = episode("Aula", 5000, 6);
  fake.SetEpisodes({e});
  // A 206 to a request without Range must cover bytes 0 to 4999 of 5000. A total of 5001 fails the
  // Content-Range test before any body byte is written.
  fake.QueueAudio(AudioReply{.status = 206, .contentRange = "bytes 0-4999/5001"});
  EXPECT_EQ(sync().error.Message(), kBadRange);
  // The partial file is opened with create before the request is sent, which is why it exists even
  // though no byte was written.
  EXPECT_EQ(base::ReadTestFile(partial(e)), "");  // created empty, kept for the next pass
  fake.QueueAudio(AudioReply{.status = 206, .contentRange = "bytes 0-4999/5000"});
  auto got = sync();
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  // An empty partial file gives an offset of 0, so neither request carries Range.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-"}));
  EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
}

TEST_F(Podcasts, TransportFailureKeepsThePartialAndNamesTheCause) {
  Episode e = episode("Aula", 5000, 8);
  fake.SetEpisodes({e});
  base::WriteTestFile(partial(e), e.audio.substr(0, 100));
  // No head arrives within 300 ms. `replied` stays false, so the event's kind comes from Classify
  // and the error is wrapped in the transport message.
  fake.QueueAudio(AudioReply{.silent = true});
  site.Client = fakesite::ClientWithLimit(std::chrono::milliseconds(300));
  auto got = sync();
  const std::string prefix = "não foi possível baixar o podcast; a cópia parcial fica no USB: GET ";
  EXPECT_TRUE(got.error.Message().starts_with(prefix + fake.Address() + "/api/podcasts/" + e.id + "/audio: "))
      << got.error.Message();
  EXPECT_TRUE(got.error.Has(base::Tag::kDeadlineExceeded));
  EXPECT_TRUE(base::ReadTestFile(partial(e)) == e.audio.substr(0, 100));
  // No reply: no status and no request reference.
  EXPECT_EQ(newEvents(),
            (std::vector<std::string>{"podcast_sync:success:200", "podcast_download:timeout", "podcast_sync:unknown"}));
  auto events = log->Snapshot().events;
  EXPECT_EQ(events[events.size() - 2].requestId, "");
  // The duration is measured from the construction of PendingEvent, so it includes the 300 ms the
  // client waited.
  EXPECT_GE(events[events.size() - 2].durationMs, 250);
}

// Each case puts something at the episode's name before the pass. Only a regular file with the
// episode's exact bytes is kept; the link is refused because Lstat does not follow it.
TEST_F(Podcasts, WhatAlreadyHoldsTheEpisodesName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& audio)> make;
    std::string error;
  } cases[] = {
      {"the episode itself", [](const std::string& p, const std::string& a) { base::WriteTestFile(p, a); }, ""},
      {"other content of the same length",
       [](const std::string& p, const std::string& a) { base::WriteTestFile(p, audio(a.size(), 42)); }, kDifferentFile},
      {"a shorter file", [](const std::string& p, const std::string& a) { base::WriteTestFile(p, a.substr(1)); },
       kDifferentFile},
      {"a folder", [](const std::string& p, const std::string&) { ASSERT_TRUE(base::MkdirAll(p, 0700).ok()); },
       "o destino de um podcast já está ocupado; preservado"},
      {"a link to the episode",
       [](const std::string& p, const std::string& a) {
         base::WriteTestFile(p + ".real", a);
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       "o destino de um podcast já está ocupado; preservado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode e = episode(c.name, 3000, 9);
    fake.SetEpisodes({e});
    fake.ClearRequests();
    c.make(file(e), e.audio);
    auto before = base::Lstat(file(e));
    auto got = sync();
    EXPECT_EQ(got.error.Message(), c.error);
    EXPECT_TRUE(fake.AudioRequests().empty());
    EXPECT_FALSE(base::Exists(partial(e)));
    // The pass must leave whatever it found at the name untouched in every case, even in the kept
    // one.
    EXPECT_TRUE(base::Lstat(file(e))->SameVersion(*before));
    EXPECT_EQ(got.result.Kept, c.error.empty() ? 1 : 0);
    EXPECT_EQ(got.result.Added, 0);
    EXPECT_TRUE(titles.empty());
    auto indexed = base::ReadAtMost(index(), 1 << 20);
    // SyncPodcasts writes the index entry only after an episode passed. Each failing case returns
    // before that point, so the index holds no entry for it.
    EXPECT_EQ(indexed.ok() && indexed->find(e.id) != std::string::npos, c.error.empty());
  }
}

// After the first pass the index names the old file. The new name is free, and the old file is a
// bare name with the same digest that passes verifyPodcast, so RenameNoReplace moves it. That
// counts as Added and still calls progress, with no audio request.
TEST_F(Podcasts, RenamedEpisodeIsMovedAndDeletedOneComesBack) {
  Episode e = episode("Título antigo", 4000, 10);
  fake.SetEpisodes({e});
  ASSERT_TRUE(sync().error.ok());
  const std::string oldPath = file(e);

  e.title = "Título novo";
  fake.SetEpisodes({e});
  fake.ClearRequests();
  auto renamed = sync();
  ASSERT_TRUE(renamed.error.ok()) << renamed.error.Message();
  EXPECT_EQ(renamed.result.Added, 1);
  EXPECT_EQ(titles, std::vector<std::string>{"Título novo"});
  EXPECT_TRUE(fake.AudioRequests().empty());
  EXPECT_FALSE(base::Exists(oldPath));
  EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
  EXPECT_NE(base::ReadTestFile(index()).find(json::Quote(podcastFilename(itemOf(e)))), std::string::npos);

  // Deleted on the recorder while still selected: downloaded again.
  ASSERT_TRUE(base::Remove(file(e)).ok());
  // Now the index entry already has the current name, so nothing can be moved and the episode is
  // downloaded again.
  auto again = sync();
  ASSERT_TRUE(again.error.ok()) << again.error.Message();
  EXPECT_EQ(again.result.Added, 1);
  EXPECT_EQ(fake.AudioRequests().size(), 1u);
  EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
}

TEST_F(Podcasts, EarlierCopyThatNoLongerMatchesStaysAndTheEpisodeIsDownloaded) {
  Episode e = episode("Primeiro", 4000, 11);
  fake.SetEpisodes({e});
  ASSERT_TRUE(sync().error.ok());
  const std::string oldPath = file(e);
  // The old file no longer passes verifyPodcast, so it is not moved. The episode is downloaded
  // under the new name and the user's file is left as it is.
  base::WriteTestFile(oldPath, "changed by the user");

  e.title = "Segundo";
  fake.SetEpisodes({e});
  auto got = sync();
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  EXPECT_EQ(got.result.Added, 1);
  EXPECT_EQ(base::ReadTestFile(oldPath), "changed by the user");
  EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
  // Requests were never cleared: one download from the first pass, one from this pass.
  EXPECT_EQ(fake.AudioRequests().size(), 2u);
}

TEST_F(Podcasts, CompletePartialIsVerifiedAndMovedWithoutAsking) {
  Episode e = episode("Aula", 6000, 12);
  fake.SetEpisodes({e});
  // A partial file of the full size gives offset == size, so the HTTP step is skipped. Only the
  // digest is checked before the rename.
  base::WriteTestFile(partial(e), e.audio);
  auto got = sync();
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  EXPECT_EQ(got.result.Added, 1);
  EXPECT_TRUE(fake.AudioRequests().empty());
  EXPECT_FALSE(base::Exists(partial(e)));
  EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio);
}

TEST_F(Podcasts, PartialFileProblems) {
  Episode e = episode("Aula", 6000, 13);
  fake.SetEpisodes({e});

  // One byte over the episode's size is refused by the Lstat test, before the partial file is
  // opened.
  base::WriteTestFile(partial(e), e.audio + "x");
  EXPECT_EQ(sync().error.Message(), "cópia parcial de podcast com tamanho inválido; preservada");
  EXPECT_TRUE(base::ReadTestFile(partial(e)) == e.audio + "x");
  ASSERT_TRUE(base::Remove(partial(e)).ok());

  // A folder in the partial file's place fails the IsRegular test.
  ASSERT_TRUE(base::MkdirAll(partial(e), 0700).ok());
  EXPECT_EQ(sync().error.Message(), "destino temporário do podcast ocupado; preservado");
  EXPECT_TRUE(base::Lstat(partial(e))->IsDir());
  EXPECT_TRUE(fake.AudioRequests().empty());
  // The site is asked for the selection, never for the audio; the events have no status of a reply.
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"podcast_sync:success:200", "podcast_download:filesystem",
                                                   "podcast_sync:unknown", "podcast_sync:success:200",
                                                   "podcast_download:filesystem", "podcast_sync:unknown"}));
}

TEST_F(Podcasts, FinalMoveNeverReplacesAFileThatAppearedMeanwhile) {
  Episode e = episode("Aula", 6000, 14);
  fake.SetEpisodes({e});
  // The name is free when the copy looks at it; the file appears while the episode is being fetched.
  PodcastSync out = site.SyncPodcasts(Context::Background(), *store, recorder.path(), [&](const std::string&) {
    base::WriteTestFile(file(e), "appeared meanwhile");
  });
  EXPECT_EQ(out.error.Message(), "file exists");
  EXPECT_EQ(out.result.Added, 0);
  EXPECT_EQ(base::ReadTestFile(file(e)), "appeared meanwhile");
  EXPECT_TRUE(base::ReadTestFile(partial(e)) == e.audio);
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"podcast_sync:success:200", "podcast_download:filesystem:200",
                                                   "podcast_sync:unknown"}));
}

TEST_F(Podcasts, ListingChecksComeBeforeTheRecorderIsTouched) {
  // Without a podcast folder, any look at the recorder beyond the marker would fail differently.
  ASSERT_TRUE(base::Remove(folder()).ok());
  Episode e = episode("Aula", 100, 15);
  // "nothing selected" and "items absent" both leave the item list empty, which returns before
  // podcastRoot. The other cases fail at the listing's checks. Either way the missing podcast
  // folder is never looked for.
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string error;
  } cases[] = {
      {"nothing selected", [](json::Value& v) { v["items"] = json::Value::array(); }, ""},
      {"items absent", [](json::Value& v) { v.erase("items"); }, ""},
      {"scope in upper case",
       [](json::Value& v) {
         std::string scope = v["scope"];
         for (char& c : scope) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         v["scope"] = scope;
       },
       kBadSelection},
      {"scope too short", [](json::Value& v) { v["scope"] = std::string(63, 'a'); }, kBadSelection},
      {"201 items",
       [](json::Value& v) {
         json::Value item = v["items"][0];
         v["items"] = json::Value::array();
         for (int i = 0; i < 201; ++i) v["items"].push_back(item);
       },
       kBadSelection},
      {"items not a list", [](json::Value& v) { v["items"] = "x"; }, "resposta inválida da biblioteca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetEpisodes({e});
    fake.EditListing(c.edit);
    fake.ClearRequests();
    auto got = sync();
    EXPECT_EQ(got.error.Message(), c.error);
    // Selected is set only after the scope and count checks, and the empty-list cases set it to 0.
    EXPECT_EQ(got.result.Selected, 0);
    EXPECT_EQ(got.result.Folder, "");
    EXPECT_TRUE(fake.AudioRequests().empty());
  }
  EXPECT_FALSE(base::Exists(index()));

  // 200 items are accepted; the folder is then looked for.
  fake.EditListing([](json::Value& v) {
    json::Value item = v["items"][0];
    v["items"] = json::Value::array();
    for (int i = 0; i < 200; ++i) v["items"].push_back(item);
  });
  auto full = sync();
  EXPECT_EQ(full.error.Message(),
            "PODCAST ou PODCASTS não encontrada no gravador. A seleção continua no site; nenhuma pasta foi criada");
  EXPECT_EQ(full.result.Selected, 200);
  EXPECT_FALSE(base::Exists(folder()));
}

// A bad item in the middle of the list stops the pass there: the item before it is handled, and
// the item after it is not.
TEST_F(Podcasts, MalformedItemStopsTheCallWhereItStands) {
  Episode good = episode("Boa", 100, 16);
  struct Case {
    const char* name;
    std::function<void(Episode&)> spoil;
  } cases[] = {
      {"identifier in upper case", [](Episode& e) { e.id = std::string(48, 'A'); }},
      {"identifier of 47 digits", [](Episode& e) { e.id.resize(47); }},
      {"digest in upper case", [](Episode& e) { e.sha256 = std::string(64, 'F'); }},
      {"empty episode", [](Episode& e) { e.size = 0; }},
      {"over 1 GiB", [](Episode& e) { e.size = int64_t{1073741825}; }},
      {"another format", [](Episode& e) { e.filename = "episodio.wav"; }},
      {"no extension", [](Episode& e) { e.filename = "mp3"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Episode bad = episode("Ruim", 100, 17);
    c.spoil(bad);
    Episode after = episode("Depois", 100, 18);
    fake.SetEpisodes({good, bad, after});
    fake.ClearRequests();
    auto got = sync();
    EXPECT_EQ(got.error.Message(), "podcast com metadados ou formato inválido");
    EXPECT_EQ(got.result.Selected, 3);
    // In the first case `good` is downloaded (Added). In the later cases it is already present
    // with a matching index entry (Kept), so no audio request is made.
    EXPECT_EQ(got.result.Added + got.result.Kept, 1);
    EXPECT_TRUE(base::Exists(file(good)));
    EXPECT_FALSE(base::Exists(file(after)));
    EXPECT_EQ(fake.AudioRequests().size(), got.result.Added == 1 ? 1u : 0u);
  }
  // The extension is compared in any letter case.
  Episode upper = episode("Maiúsculas", 100, 19);
  // The extension is compared with EqualFold, so "EPISODIO.Mp3" passes the ".mp3" test.
  upper.filename = "EPISODIO.Mp3";
  fake.SetEpisodes({upper});
  EXPECT_TRUE(sync().error.ok());
}

TEST_F(Podcasts, RecorderAndSessionChecks) {
  fake.SetEpisodes({episode("Aula", 100, 20)});
  const std::string marker = recorder.Join(kMarkerFile);
  const std::string saved = base::ReadTestFile(marker);

  // An identifier that is not the marker's fails the marker comparison. After that, a missing
  // marker fails ReadMarker with the same message. Both cases stop before any request to the site.
  ASSERT_TRUE(store->Update([](State& s) {
                       s.config.recorderId = std::string(48, 'b');
                       return Error();
                     }).ok());
  EXPECT_EQ(sync().error.Message(), "gravador não corresponde à configuração de podcasts");
  ASSERT_TRUE(base::Remove(marker).ok());
  EXPECT_EQ(sync().error.Message(), "gravador não corresponde à configuração de podcasts");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"podcast_sync:unknown", "podcast_sync:unknown"}));

  base::WriteTestFile(marker, saved);
  ASSERT_TRUE(store->Update([&](State& s) {
                       s.config.recorderId = ReadMarker(recorder.path())->ID;
                       return Error();
                     }).ok());
  // Without session credentials the listing request is never sent. The transport layer logs a
  // "session" event, and `failed` then adds the pass's own event.
  vault->Clear();
  EXPECT_EQ(sync().error.Message(), "conecte sua conta ao site nesta sessão");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_EQ(newEvents(), (std::vector<std::string>{"podcast_sync:session", "podcast_sync:unknown"}));
}

// Only an entry named PODCAST or PODCASTS, in any letter case, counts. "PODCASTS2" and
// "PODCAST.txt" do not count; a matching file or link is not a real folder; two matching folders
// are refused.
TEST_F(Podcasts, PodcastFolderChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::string link;  // a link to a real folder elsewhere, under this name
    std::string want;  // the folder's name, or the error
  } cases[] = {
      {"PODCAST", {"PODCAST"}, {}, "", "PODCAST"},
      {"PODCASTS", {"PODCASTS", "PODCASTS2", "MUSIC"}, {"PODCAST.txt"}, "", "PODCASTS"},
      {"own letter case", {"Podcasts"}, {}, "", "Podcasts"},
      {"two folders", {"podcast", "PODCASTS"}, {}, "",
       "há duas pastas de podcasts; confirme a pasta usada pelo aparelho antes de copiar"},
      {"a file", {}, {"PODCAST"}, "", "a pasta de podcasts precisa ser uma pasta real do gravador"},
      {"a link", {}, {}, "PodCast", "a pasta de podcasts precisa ser uma pasta real do gravador"},
      {"none", {"RECORDER"}, {}, "",
       "PODCAST ou PODCASTS não encontrada no gravador. A seleção continua no site; nenhuma pasta foi criada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir root;
    base::TempDir elsewhere;
    for (const auto& f : c.folders) ASSERT_TRUE(base::MkdirAll(root.Join(f), 0700).ok());
    for (const auto& f : c.files) base::WriteTestFile(root.Join(f), "x");
    if (!c.link.empty()) { ASSERT_EQ(::symlink(elsewhere.path().c_str(), root.Join(c.link).c_str()), 0); }
    auto got = podcastRoot(root.path());
    EXPECT_EQ(got.ok() ? base::BaseName(*got) : got.error().Message(), c.want);
    if (got.ok()) { EXPECT_EQ(*got, root.Join(c.want)); }
  }

  // The pass reports the folder by its own name and copies into it.
  ASSERT_TRUE(base::Remove(folder()).ok());
  ASSERT_TRUE(base::MkdirAll(folder("Podcasts"), 0700).ok());
  Episode e = episode("Aula", 100, 21);
  fake.SetEpisodes({e});
  auto got = sync();
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  EXPECT_EQ(got.result.Folder, "Podcasts");
  EXPECT_TRUE(base::ReadTestFile(base::JoinPath(folder("Podcasts"), podcastFilename(itemOf(e)))) == e.audio);
}

// The index is loaded after podcastRoot, so Folder is already set when the damaged index stops the
// pass. Each case must leave the file byte for byte as it was.
TEST_F(Podcasts, DamagedIndexIsPreserved) {
  fake.SetEpisodes({episode("Aula", 100, 22)});
  struct Case {
    const char* name;
    std::string content;  // "" for a folder in its place
  } cases[] = {
      {"a folder", ""},
      {"null", "null"},
      {"a list", "[]"},
      {"not JSON", "{\"a\":"},
      {"an entry that is not an object", "{\"k\":\"x\"}"},
      {"a member of the wrong type", "{\"k\":{\"size\":\"10\"}}"},
      {"over 1 MiB", "{\"k\":{\"filename\":\"" + std::string(1048576, 'a') + "\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty()) {
      ASSERT_TRUE(base::MkdirAll(index(), 0700).ok());
    } else {
      base::WriteTestFile(index(), c.content);
    }
    auto got = sync();
    EXPECT_EQ(got.error.Message(), kBadIndex);
    EXPECT_EQ(got.result.Folder, "PODCAST");
    if (!c.content.empty()) { EXPECT_TRUE(base::ReadTestFile(index()) == c.content); }
    EXPECT_TRUE(fake.AudioRequests().empty());
    // RemoveTree clears both the folder case and the file cases before the next case.
    base::RemoveTree(index());
  }
}

// The hook runs between the index's Lstat and its Open, and replaces the regular file. A FIFO
// opens without blocking and is then refused by the Stat of the opened file; a link is not
// followed, so Open fails with ELOOP.
TEST_F(Podcasts, IndexSwappedAfterItsLookIsNeitherFollowedNorWaitedOn) {
  Episode e = episode("Aula", 100, 22);
  fake.SetEpisodes({e});
  // Another file that would read as a valid index.
  const std::string elsewhere = data.Join("elsewhere.json");
  base::WriteTestFile(elsewhere, "{}");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> swap;
    std::string message;  // "" when the file system's own error is expected
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kBadIndex},
      {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::WriteTestFile(index(), "{}");
    SetPodcastIndexHookForTesting([&](const std::string& path) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      c.swap(path);
    });
    auto pass = std::async(std::launch::async, [&] { return sync(); });
    if (pass.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Stalled in open: a writer coming and going lets it go on, so the test can end.
      int fd = ::open(index().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the pass waited on the index";
    }
    auto got = pass.get();
    SetPodcastIndexHookForTesting(nullptr);
    ASSERT_FALSE(got.error.ok());
    if (c.message.empty()) {
      EXPECT_TRUE(got.error.Has(ELOOP)) << got.error.Message();
    } else {
      EXPECT_EQ(got.error.Message(), c.message);
    }
    EXPECT_TRUE(fake.AudioRequests().empty());
    EXPECT_FALSE(base::Exists(file(e)));
    // The link's target, which would read as a valid index, is never read or written.
    EXPECT_EQ(base::ReadTestFile(elsewhere), "{}");
    base::RemoveTree(index());
  }
}

TEST_F(Podcasts, IndexKeepsEntriesOfOtherScopesAndDeselectedEpisodes) {
  Episode old = episode("Antigo", 100, 23);
  fake.SetEpisodes({old});
  ASSERT_TRUE(sync().error.ok());
  // Another scope's entry, written by an earlier selection; members the index does not know are dropped.
  std::string text = base::ReadTestFile(index());
  // Its key starts with '0' characters, so in byte order it stays first. The pass rewrites the
  // whole loaded map, so this entry, and the entry of the deselected episode, survive the write.
  const std::string other = "\"" + std::string(64, '0') + "/" + std::string(48, '1') +
                            "\":{\"filename\":\"x.MP3\",\"sha256\":\"" + std::string(64, '2') +
                            "\",\"size\":5,\"modified\":6}";
  base::WriteTestFile(index(), "{" + other + "," + text.substr(1));

  Episode now = episode("Novo", 100, 24);
  fake.SetEpisodes({now});
  auto got = sync();
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  EXPECT_TRUE(base::ReadTestFile(file(old)) == old.audio);  // deselected, left in place
  text = base::ReadTestFile(index());
  EXPECT_TRUE(text.starts_with("{" + other + ",")) << text;
  EXPECT_NE(text.find(old.id), std::string::npos);
  EXPECT_NE(text.find(now.id), std::string::npos);
}

TEST_F(Podcasts, CancellationStopsBeforeTheNextEpisode) {
  Episode a = episode("Um", 100, 25);
  Episode b = episode("Dois", 100, 26);
  fake.SetEpisodes({a, b});
  Context ctx = Context::Background().WithCancel();
  // The progress callback cancels the context before the first episode is fetched. The download
  // sees the cancellation before it sends any audio request, and the second episode is never
  // reached.
  auto got = site.SyncPodcasts(ctx, *store, recorder.path(), [&](const std::string&) { ctx.Cancel(); });
  EXPECT_TRUE(got.error.Has(base::Tag::kCanceled)) << got.error.Message();
  EXPECT_EQ(got.result.Selected, 2);
  EXPECT_EQ(got.result.Added, 0);
  EXPECT_TRUE(fake.AudioRequests().empty());
  EXPECT_FALSE(base::Exists(file(a)));
  EXPECT_FALSE(base::Exists(file(b)));
}

TEST(PodcastFilename, Table) {
  const std::string id = "abcdef0123456789abcdef0123456789abcdef0123456789";
  const std::string emoji = "\xF0\x9F\x8E\xA7";  // U+1F3A7, two UTF-16 units
  // As the table shows, podcastFilename counts code points rather than bytes or UTF-16 units, and
  // cuts at 80. The recording naming rule drops leading spaces but keeps trailing ones. An invalid
  // byte becomes the replacement character, written in UTF-8.
  struct Case {
    std::string title;
    std::string want;
  } cases[] = {
      {"Aula: parte 1/2", "Aula- parte 1-2 [abcdef012345].MP3"},
      {"", "[abcdef012345].MP3"},
      {"  con  ", "con   [abcdef012345].MP3"},
      {std::string(100, 'a'), std::string(80, 'a') + " [abcdef012345].MP3"},
      // The title is cut before the naming rule runs, so a space at the cut stays inside the name.
      {std::string(79, 'a') + " b", std::string(79, 'a') + "  [abcdef012345].MP3"},
      {[&] {
         std::string t;
         for (int i = 0; i < 90; ++i) t += emoji;
         return t;
       }(),
       [&] {
         std::string t;
         for (int i = 0; i < 80; ++i) t += emoji;
         return t + " [abcdef012345].MP3";
       }()},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b [abcdef012345].MP3"},
  };
  for (const Case& c : cases) {
    SiteItem item;
    item.id = id;
    item.title = c.title;
    item.filename = "x.mp3";
    EXPECT_EQ(podcastFilename(item), c.want) << c.title;
  }
}

// The link is refused because Lstat does not follow it, the missing file fails at Lstat, and the
// short and other files fail on size or digest. A cancelled context fails the read through
// contextReader with kCanceled.
TEST(VerifyPodcast, ChecksTypeSizeAndDigest) {
  base::TempDir dir;
  const std::string content = audio(1000, 30);
  SiteItem item;
  item.sha256 = base::Sha256Hex(content);
  item.size = 1000;
  base::WriteTestFile(dir.Join("ok"), content);
  base::WriteTestFile(dir.Join("short"), content.substr(1));
  base::WriteTestFile(dir.Join("other"), audio(1000, 31));
  ASSERT_EQ(::symlink(dir.Join("ok").c_str(), dir.Join("link").c_str()), 0);
  EXPECT_TRUE(verifyPodcast(Context::Background(), dir.Join("ok"), item).ok());
  for (const char* name : {"short", "other", "link", "missing"}) {
    EXPECT_FALSE(verifyPodcast(Context::Background(), dir.Join(name), item).ok()) << name;
  }
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(verifyPodcast(cancelled, dir.Join("ok"), item).Has(base::Tag::kCanceled));
}

}  // namespace
}  // namespace corvellan::syncer
