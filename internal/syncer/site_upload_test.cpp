/*
 * Drives SiteRemote::Upload against an in-process fake site. It checks chunk ranges, resuming from
 * the site's offset, how each receipt shape is judged, the requests and diagnostics events each
 * attempt produces, and the checks that stop a job before any request. SiteUpload pairs a store
 * with the fake once per test and clears the pairing traffic. Then `job` writes a
 * content-addressed blob for each case, and the fake's Edit and Queue hooks bend individual
 * replies. The Receipts table resets the fake's edits, queue, requests and upper-case flag before
 * each case, so cases do not leak into one another.
 */
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/hex.h"
#include "internal/base/testing.h"
#include "internal/syncer/site.h"
#include "internal/syncer/site_internal.h"
#include "internal/syncer/store.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/testing/site_fixture.h"
#include "internal/syncer/tags.h"

namespace corvellan::syncer {
namespace {

using base::Context;
using fakesite::Reply;
using fakesite::Route;
namespace json = base::json;

// Copies of the upload errors that Upload builds; the tests compare messages verbatim.
constexpr const char* kNotConfirmedMsg = "o site ainda não confirmou o áudio; a cópia local foi preservada";
constexpr const char* kStalledMsg = "o envio não avançou; a cópia local foi preservada";
constexpr const char* kUnverifiedMsg = "o site não confirmou tamanho e SHA-256; a cópia local foi preservada";
constexpr const char* kBadRemovalMsg = "recibo de remoção inválido; a cópia local foi preservada";

// Deterministic content that differs from chunk to chunk, so a misplaced range shows in the digest.
std::string recording(size_t size) {
  std::string data(size, '\0');
  // A fixed seed followed by xorshift steps gives the same bytes on every run, with no repeating
  // pattern at chunk size.
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

class SiteUpload : public ::testing::Test, public fakesite::SiteFixture {
 protected:
  void SetUp() override {
    auto opened = OpenStore(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    store = *opened;
    ASSERT_TRUE(store->Update([](State& s) {
                       // This makes InScope refuse anything outside RECORDER, which the PODCAST
                       // case below relies on.
                       s.config.recorderOnly = true;
                       return Error();
                     }).ok());
    // Pair returns "" on success; the pairing requests are then cleared so that each test counts
    // only its own calls.
    ASSERT_EQ(Pair(), "");
    fake.ClearRequests();
  }

  // A queued job whose blob holds `data`.
  Job job(const std::string& data, std::string path = "RECORDER/FOLDER_A/DS0001.MP3") {
    Job j;
    // A 48-character recorder identifier, sent as "recorder" in the open body.
    j.recorderId = std::string(48, 'c');
    j.id = RandomID();
    j.path = std::move(path);
    j.sha256 = base::Sha256Hex(data);
    j.size = static_cast<int64_t>(data.size());
    j.fileDate = "2024-03-01T09:30:00-03:00";
    // Every job goes to the same site folder, so the item folders come out as "Aulas 5784/" plus
    // the job's directory.
    j.destination = *site->Destination("Aulas 5784");
    j.status = "pending";
    // Blobs are named by SHA-256, so two jobs with equal content share one file and it is written
    // once. Both empty-recording cases in Receipts hit this.
    if (!base::Exists(store->Blob(j.sha256))) base::WriteTestFile(store->Blob(j.sha256), data);
    return j;
  }

  // The first receipt member edit of a route: its reply loses or changes members.
  void edit(Route route, std::function<void(json::Value&)> fn) { fake.Edit(route, std::move(fn)); }

  // Each call is a fresh attempt; nothing is kept between calls apart from what the fake site
  // stores.
  Result<std::string> upload(const Job& j) { return site->Upload(Context::Background(), *store, j); }

  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    // The ranges come from every chunk request since the last ClearRequests, across all attempts.
    for (const auto& r : fake.Requests(Route::kUploadChunk)) out.push_back(r.Header("Content-Range"));
    return out;
  }

  base::TempDir dir;
  std::shared_ptr<Store> store;
};

TEST_F(SiteUpload, MultiChunkRecordingResumesFromTheSiteOffset) {
  // 2·8388608 + 12345 = 16789561 bytes: two full chunks and a short third.
  const std::string data = recording(2 * kSiteChunkSize + 12345);
  const Job j = job(data);
  const size_t eventsBefore = Events().size();
  // The second chunk breaks off after 1000 of its bytes reached the site.
  fake.InterruptChunk(1, 1000);
  auto first = upload(j);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "a biblioteca ainda não confirmou a operação; os arquivos foram preservados");
  // A broken attempt must not leave an item on the site.
  EXPECT_FALSE(fake.FindItem(j.sha256));

  auto second = upload(j);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, j.path);

  // The second attempt restarts from the offset reported by the status call, 8388608 + 1000 =
  // 8389608, not from the client's own count. So the third range is 8389608-16778215 and the last
  // is 16778216-16789560.
  const int64_t resume = kSiteChunkSize + 1000;
  const std::string total = "/" + std::to_string(data.size());
  EXPECT_EQ(ranges(), (std::vector<std::string>{
                          "bytes 0-8388607" + total,
                          "bytes 8388608-16777215" + total,
                          "bytes " + std::to_string(resume) + "-" + std::to_string(resume + kSiteChunkSize - 1) + total,
                          "bytes " + std::to_string(resume + kSiteChunkSize) + "-" + std::to_string(data.size() - 1) + total,
                      }));
  auto uploads = fake.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The reassembled upload equals the original byte for byte, which proves that the resumed range
  // overlapped nothing and skipped nothing.
  EXPECT_TRUE(uploads[0].data == data);
  auto item = fake.FindItem(j.sha256);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->folder, "Aulas 5784/RECORDER/FOLDER_A");
  EXPECT_EQ(item->filename, "DS0001.MP3");

  // The order of the calls of one attempt, and what each carries.
  std::vector<std::string> calls;
  for (const auto& r : fake.Requests()) {
    // The first 13 characters are "/api/uploads/", so the open call shows as "/api/uploads" and
    // the status and chunk calls show with the trailing slash.
    calls.push_back(r.method + " " + r.path.substr(0, 13));
    // Every request, open, status and chunk alike, carries the newest session's token and the
    // recording-scope header.
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + fake.Sessions().back().token);
    EXPECT_EQ(r.Header("X-Corvellan-Recording-Scope"), "RECORDER");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"POST /api/uploads", "POST /api/uploads/", "PUT /api/uploads/",
                                             "PUT /api/uploads/", "POST /api/uploads", "POST /api/uploads/",
                                             "PUT /api/uploads/", "PUT /api/uploads/"}));
  auto open = fake.Requests(Route::kUploadOpen)[0];
  // The expected text fixes both the member order and the folder, built as the destination folder
  // plus the job path's directory.
  EXPECT_EQ(open.body, R"({"fileDate":"2024-03-01T09:30:00-03:00","filename":"DS0001.MP3",)"
                       R"("folder":"Aulas 5784/RECORDER/FOLDER_A","recorder":")" + j.recorderId +
                           R"(","sha256":")" + j.sha256 + R"(","size":)" + std::to_string(j.size) +
                           R"(,"sourcePath":"RECORDER/FOLDER_A/DS0001.MP3"})");
  for (const auto& chunk : fake.Requests(Route::kUploadChunk)) {
    EXPECT_EQ(chunk.Header("Content-Type"), "application/octet-stream");
    // Each chunk's declared length equals the bytes that arrived, which is the check Send makes
    // against contentLength.
    EXPECT_EQ(chunk.Header("Content-Length"), std::to_string(chunk.body.size()));
  }
  std::vector<std::string> operations;
  auto events = Events();
  for (size_t i = eventsBefore; i < events.size(); ++i) operations.push_back(events[i].operation + ":" + events[i].kind);
  EXPECT_EQ(operations, (std::vector<std::string>{
                            "site_upload:success", "site_upload_status:success", "site_upload_chunk:success",
                            "site_upload_chunk:http", "site_upload:success", "site_upload_status:success",
                            "site_upload_chunk:success", "site_upload_chunk:success"}));
  // Index 3 is the interrupted chunk: the fake's 500 was stored on the event.
  EXPECT_EQ(events[eventsBefore + 3].status, 500);
}

TEST_F(SiteUpload, ChunkBoundaries) {
  struct Case {
    int64_t size;
    std::vector<std::string> ranges;
  };
  // Ranges are inclusive: one byte gives 0-0, exactly one chunk fits in a single PUT, and one byte
  // more spills into a one-byte second chunk.
  const Case cases[] = {
      {1, {"bytes 0-0/1"}},
      {kSiteChunkSize, {"bytes 0-8388607/8388608"}},
      {kSiteChunkSize + 1, {"bytes 0-8388607/8388609", "bytes 8388608-8388608/8388609"}},
  };
  for (const Case& c : cases) {
    fake.ClearRequests();
    const Job j = job(recording(static_cast<size_t>(c.size)), "RECORDER/DS" + std::to_string(c.size) + ".MP3");
    auto got = upload(j);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(ranges(), c.ranges);
    // A path with one directory level yields the destination folder plus "/RECORDER".
    EXPECT_EQ(fake.FindItem(j.sha256)->folder, "Aulas 5784/RECORDER");
  }
}

TEST_F(SiteUpload, Receipts) {
  // An all-zero digest string is used only as a value that differs from every job's hash.
  const std::string otherSha(64, '0');
  // 48 hex characters pass the upload-identifier check, as case a2 shows by reaching a status
  // call. The same string also serves as the item identifier.
  const std::string someID(48, 'a');
  // A receipt item for job `j`, optionally spoiled.
  auto itemOf = [&](const Job& j) {
    json::Value item = json::Value::object();
    item["id"] = someID;
    item["sha256"] = j.sha256;
    item["size"] = j.size;
    return item;
  };
  auto receipt = [](json::Value members) { return Reply::JSON(members); };
  auto siteItem = [](std::string id, const Job& j, bool removed) {
    fakesite::Item item;
    item.id = std::move(id);
    item.sha256 = j.sha256;
    item.size = j.size;
    item.removed = removed;
    return item;
  };
  struct Case {
    std::string name;
    std::string content;
    std::function<void(const Job&)> setup;
    // The marker "removed" means the error must be recognized by removedBySite, and also that its
    // text matches.
    std::string want;  // "" delivered, "removed" errRemovedBySite, else the error text
    size_t statusCalls;
    size_t chunks;
  };
  const Case cases[] = {
      {"already on the site", "a1",
       [&](const Job& j) { fake.AddItem(siteItem(someID, j, false)); }, "", 0, 0},
      {"verified at open, still asked for its status", "a2",
       [&](const Job& j) {
         // Even when the open receipt is already verified, a returned uploadId still triggers one
         // status call. The empty status reply keeps the item and the verified flag, so nothing is
         // sent.
         fake.Queue(Route::kUploadOpen, receipt({{"item", itemOf(j)}, {"verified", true}, {"uploadId", someID}}));
         fake.Queue(Route::kUploadStatus, receipt(json::Value::object()));
       },
       "", 1, 0},
      {"verified without item", "a3",
       [&](const Job&) { fake.Queue(Route::kUploadOpen, receipt({{"verified", true}})); }, kUnverifiedMsg, 0, 0},
      {"removed", "b1",
       [&](const Job& j) { fake.AddItem(siteItem(someID, j, true)); }, "removed", 0, 0},
      {"removed, other content", "b2",
       [&](const Job& j) { fake.AddItem(siteItem(someID, j, true)); fake.Edit(Route::kUploadOpen, [&](json::Value& v) { v["item"]["sha256"] = otherSha; }); },
       kBadRemovalMsg, 0, 0},
      {"removed, other size", "b3",
       [&](const Job& j) { fake.AddItem(siteItem(someID, j, true)); fake.Edit(Route::kUploadOpen, [](json::Value& v) { v["item"]["size"] = 1; }); },
       kBadRemovalMsg, 0, 0},
      {"removed, short id", "b4",
       [&](const Job& j) { fake.AddItem(siteItem(someID.substr(1), j, true)); }, kBadRemovalMsg, 0, 0},
      {"status offset at the size", "c1",
       [&](const Job& j) { fake.Edit(Route::kUploadStatus, [size = j.size](json::Value& v) { v["offset"] = size; }); },
       kNotConfirmedMsg, 1, 0},
      {"status offset negative", "c2",
       [&](const Job&) { fake.Edit(Route::kUploadStatus, [](json::Value& v) { v["offset"] = -1; }); },
       kNotConfirmedMsg, 1, 0},
      {"chunk repeats the offset", "d1",
       [&](const Job&) { fake.Edit(Route::kUploadChunk, [](json::Value& v) { v["verified"] = false; v["offset"] = 0; }); },
       kStalledMsg, 1, 1},
      {"chunk overshoots", "d2",
       [&](const Job& j) { fake.Edit(Route::kUploadChunk, [size = j.size](json::Value& v) { v["verified"] = false; v["offset"] = size + 1; }); },
       kStalledMsg, 1, 1},
      {"chunk omits the offset", "d3",
       [&](const Job&) { fake.Edit(Route::kUploadChunk, [](json::Value& v) { v["verified"] = false; v.erase("offset"); }); },
       kStalledMsg, 1, 1},
      {"chunk goes back", "d4, long enough to start further on",
       [&](const Job&) {
         // The status offset of 2 needs content longer than 2 bytes. The queued chunk reply of 1
         // is not past 2, so the loop stops as stalled.
         fake.Edit(Route::kUploadStatus, [](json::Value& v) { v["offset"] = 2; });
         fake.Queue(Route::kUploadChunk, receipt({{"offset", 1}}));
       },
       kStalledMsg, 1, 1},
      {"final reply omits the item", "e1",
       [&](const Job& j) {
         // The item arrives only in the status reply. The final chunk reply leaves it out, so the
         // earlier item carries over and the upload counts as delivered.
         fake.Edit(Route::kUploadStatus, [item = itemOf(j)](json::Value& v) { v["item"] = item; });
         fake.Edit(Route::kUploadChunk, [](json::Value& v) { v.erase("item"); });
       },
       "", 1, 1},
      {"final item of other content", "e2",
       [&](const Job&) { fake.Edit(Route::kUploadChunk, [&](json::Value& v) { v["item"]["sha256"] = otherSha; }); },
       kUnverifiedMsg, 1, 1},
      {"final item with a short id", "e3",
       [&](const Job&) { fake.Edit(Route::kUploadChunk, [](json::Value& v) { v["item"]["id"] = "x"; }); },
       kUnverifiedMsg, 1, 1},
      {"chunk reply not JSON", "f1",
       [&](const Job&) { fake.Queue(Route::kUploadChunk, Reply(200, "application/json", "{")); },
       "recibo inválido; a cópia local foi preservada", 1, 1},
      {"chunk reply of wrong types", "f2",
       [&](const Job&) { fake.Queue(Route::kUploadChunk, receipt({{"offset", "5"}})); },
       "recibo inválido; a cópia local foi preservada", 1, 1},
      {"open reply of wrong types", "f3",
       [&](const Job&) { fake.Edit(Route::kUploadOpen, [](json::Value& v) { v["verified"] = "no"; }); },
       "resposta inválida da biblioteca", 0, 0},
      {"chunk refused", "f4",
       [&](const Job&) { fake.Queue(Route::kUploadChunk, Reply(507, "application/json", "{}")); },
       "o armazenamento está cheio ou indisponível; os áudios locais foram preservados", 1, 1},
      {"upload id not hexadecimal", "g1",
       [&](const Job&) { fake.Edit(Route::kUploadOpen, [](json::Value& v) { v["uploadId"] = std::string(46, 'a') + "/x"; }); },
       "identificador de envio inválido", 0, 0},
      {"upload id too short", "g2",
       [&](const Job&) { fake.Edit(Route::kUploadOpen, [](json::Value& v) { v["uploadId"] = std::string(47, 'a'); }); },
       "identificador de envio inválido", 0, 0},
      {"upload id in capitals", "g3", [&](const Job&) { fake.SetUpperCaseUploadIDs(true); }, "", 1, 1},
      {"empty recording the site never verifies", "",
       [&](const Job&) {
         // Empty content has size 0, so offset 0 is already at the size. With nothing verified,
         // the loop stops before any chunk, with the not-confirmed text.
         fake.Edit(Route::kUploadOpen, [](json::Value& v) { v["verified"] = false; v.erase("item"); });
         fake.Edit(Route::kUploadStatus, [](json::Value& v) { v["verified"] = false; v.erase("item"); });
       },
       kNotConfirmedMsg, 1, 0},
      {"empty recording", "", [&](const Job&) {}, "", 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case resets the fake's edits, queue, captured requests and ID case, so that one case's
    // setup cannot shape the next.
    fake.ClearEdits();
    fake.ClearQueue();
    fake.ClearRequests();
    fake.SetUpperCaseUploadIDs(false);
    // Each case gets its own numbered path, and contents differ per case except for the two empty
    // ones.
    const Job j = job(c.content, "RECORDER/DS" + std::to_string(n) + ".MP3");
    c.setup(j);
    size_t eventsBefore = Events().size();
    auto got = upload(j);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, j.path);
    } else if (c.want == "removed") {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(removedBySite(got.error()));
      EXPECT_EQ(got.error().Message(), "o administrador removeu este áudio do site; os originais foram preservados");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_FALSE(removedBySite(got.error()));
    }
    // The open call happens exactly once per attempt; no case retries it.
    EXPECT_EQ(fake.Count(Route::kUploadOpen), 1u);
    EXPECT_EQ(fake.Count(Route::kUploadStatus), c.statusCalls);
    EXPECT_EQ(fake.Count(Route::kUploadChunk), c.chunks);
    for (const auto& r : fake.Requests()) {
      if (r.route != Route::kUploadOpen) {
        // Every status and chunk path is built from the upload identifier, including those of the
        // rejected cases.
        EXPECT_TRUE(r.path.starts_with("/api/uploads/")) << r.path;
      }
    }
    // Chunk replies go through the request routine alone: an undecodable one leaves no invalid_json event.
    if (c.name.starts_with("chunk reply")) {
      // Chunk replies are parsed in Upload itself, not through JSON, so a broken one produces only
      // the request's own event.
      for (size_t i = eventsBefore; i < Events().size(); ++i) EXPECT_NE(Events()[i].kind, "invalid_json");
    }
  }
  // The identifier is used in the paths as the site wrote it.
  fake.ClearRequests();
  fake.SetUpperCaseUploadIDs(true);
  ASSERT_TRUE(upload(job("h1", "RECORDER/h1.MP3")).ok());
  auto status = fake.Requests(Route::kUploadStatus);
  ASSERT_EQ(status.size(), 1u);
  // Position 13 skips "/api/uploads/", and the next 48 characters are the identifier as it was
  // sent.
  const std::string id = status[0].path.substr(13, 48);
  EXPECT_TRUE(base::IsHex(id, 24));
  // No lower-case hex digit appears, so the identifier reached the path as the site wrote it, in
  // capitals.
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(fake.Requests(Route::kUploadChunk)[0].path, "/api/uploads/" + id);
}

TEST_F(SiteUpload, NothingIsSentForAJobThatMayNotGo) {
  const Job good = job("conteúdo");

  Job damaged = job("outro conteúdo", "RECORDER/B.MP3");
  // The blob is overwritten after the job recorded its hash, so file verification refuses it
  // before anything is sent.
  base::WriteTestFile(store->Blob(damaged.sha256), "outro conteúdo, mudado");
  EXPECT_EQ(upload(damaged).error().Message(), "a cópia local falhou na verificação; ela foi mantida para diagnóstico");

  Job missing = good;
  // No blob was ever written under this hash, so the attempt fails at the file check.
  missing.sha256 = base::Sha256Hex("ausente");
  EXPECT_FALSE(upload(missing).ok());

  EXPECT_EQ(upload(job("podcast", "PODCAST/EP1.MP3")).error().Message(), "envio bloqueado: arquivo fora de RECORDER");

  Job badDestination = good;
  // A destination ending in "/" has an empty folder, which splitSiteDestination rejects.
  badDestination.destination = "site:" + fake.Address() + "/";
  EXPECT_EQ(upload(badDestination).error().Message(), "pasta do site inválida");

  fake.SetUploadAllowed(false);
  // Pairing again picks up the new authorization; the requests are cleared afterwards so that the
  // check below sees only the upload attempt.
  ASSERT_EQ(Pair(), "");
  fake.ClearRequests();
  EXPECT_EQ(upload(good).error().Message(),
            "esta autorização permite baixar a seleção; o envio de gravações está desativado");
  // The refusal happens before any request reaches the fake.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(SiteRemovedError, RecognisedThroughWrapping) {
  Error wrapped = Error::Wrap("fila", Error::Wrap("envio", errRemovedBySite()));
  // The removed marker is still found through two layers of wrapping.
  EXPECT_TRUE(removedBySite(wrapped));
  EXPECT_TRUE(wrapped.Has(kRemovedBySite));
  // An error with the same text but without the marker is not treated as a removal, so callers
  // must not match on the message.
  EXPECT_FALSE(removedBySite(Error::New("o administrador removeu este áudio do site; os originais foram preservados")));
}

}  // namespace
}  // namespace corvellan::syncer
