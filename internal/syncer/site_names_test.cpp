/*
 * Tests how the site reconciles recording names, and sends recording dates, between a recorder
 * folder and a fake site. The NamesTest fixture opens a store, registers a recorder, configures a
 * recorder-only sync into the "Aulas" destination, pairs with the fake site and then clears its
 * request log, so each test counts only its own exchanges. Each test writes recordings to the
 * recorder and queues uploaded jobs for them through deliver. It adds the matching site records to
 * the fake's SiteNames, runs ReconcileNames, and then checks three things: the recorder folder's
 * entries, the names index file, and the requests the fake received. The date suites add a fixed
 * local time zone on top of the same fixture.
 */
#include "internal/syncer/site_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/http_testing.h"
#include "internal/base/testing.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site.h"
#include "internal/syncer/store.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/testing/fake_site_names.h"
#include "internal/syncer/testing/jobs.h"
#include "internal/syncer/testing/site_fixture.h"

namespace corvellan::syncer {
namespace {

using base::Context;
using fakesite::NamedItem;
using fakesite::NameRoute;
using fakesite::Reply;
namespace json = base::json;

// Expected message whenever the site answers an exchange with a server error status, as with the
// 500 listing and the 503 date reply below.
constexpr const char* kNotConfirmed = "a biblioteca ainda não confirmou a operação; os arquivos foram preservados";

// Not a gtest class itself: each suite below mixes it with Test or TestWithParam, so plain and
// parameterized suites share one setup.
class NamesTest : public fakesite::SiteFixture {
 protected:
  // A constructor cannot use ASSERT, so each failed step aborts. The order matters: the recorder
  // id from the marker goes into the config before Pair. Clearing the requests last keeps pairing
  // exchanges out of every count.
  NamesTest() {
    auto opened = OpenStore(data.path());
    if (!opened.ok()) std::abort();
    store = *opened;
    auto marker = Register(recorder.path(), "Gravador");
    if (!marker.ok()) std::abort();
    recorderId = marker->ID;
    destination = *site->Destination("Aulas");
    setConfig([this](Config& c) {
      c.recorderOnly = true;
      c.recorderId = recorderId;
      c.destination = destination;
    });
    if (!Pair().empty()) std::abort();
    fake.ClearRequests();
  }

  // Applies change to the persisted config inside one store update; the lambda returns an empty
  // Error to commit, and a set Error from Update aborts the test process.
  void setConfig(const std::function<void(Config&)>& change) {
    if (store->Update([&](State& s) {
          change(s.config);
          return Error();
        })) {
      std::abort();
    }
  }

  // Appends the job to the persisted queue, so reconcile sees it as a scan would have left it.
  void queue(Job job) {
    if (store->Update([&](State& s) {
          s.jobs.push_back(job);
          return Error();
        })) {
      std::abort();
    }
  }

  // Edits the most recently queued job; it needs at least one job queued, since back() on an empty
  // queue is undefined.
  void lastJob(const std::function<void(Job&)>& change) {
    if (store->Update([&](State& s) {
          change(s.jobs.back());
          return Error();
        })) {
      std::abort();
    }
  }

  // An uploaded job for the fixture's own destination and recorder, so by default it matches the
  // site record built in deliver.
  Job job(const std::string& path, const std::string& content) {
    return testjobs::Make(path, content, kStatusUploaded, destination, recorderId);
  }

  // A recording on the recorder, queued and delivered; returns the site's record of it, not yet listed.
  NamedItem deliver(const std::string& path, const std::string& content) {
    base::WriteTestFile(onRecorder(path), content);
    queue(job(path, content));
    NamedItem item;
    item.id = RandomID();
    item.recorder = recorderId;
    item.sha256 = base::Sha256Hex(content);
    item.size = static_cast<int64_t>(content.size());
    item.folder = "Aulas/" + base::DirName(path);
    item.filename = base::BaseName(path);
    item.desiredFilename = item.filename;
    return item;
  }

  // An empty preference leaves conflicts unresolved; the parameterized suite passes "recorder",
  // "site" or another value.
  Error reconcile(const std::string& preference = "", const Context& ctx = Context::Background()) {
    return site->ReconcileNames(ctx, *store, recorder.path(), preference);
  }

  std::string onRecorder(const std::string& rel) const { return recorder.Join(rel); }
  std::string indexFile() const { return onRecorder(std::string(kNamesIndexFile)); }
  // Index keys join the site address and the item id, so entries agreed with different sites live
  // side by side in one file.
  std::string key(const std::string& id) const { return fake.Address() + "/" + id; }

  // A failed read records a test failure and yields an empty index, so the comparison that follows
  // still runs and reports.
  namesIndex index() const {
    auto read = readNamesIndex(recorder.path());
    if (!read.ok()) ADD_FAILURE() << read.error().Message();
    return read.ok() ? *read : namesIndex{};
  }

  // The folder's entries, sorted.
  std::vector<std::string> entries(const std::string& rel) const {
    std::vector<std::string> out;
    auto listed = base::ReadDir(onRecorder(rel));
    if (!listed.ok()) return out;
    for (const auto& e : *listed) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Holds the store, apart from the recorder tree, so only the recorder's own files show up in
  // entries("").
  base::TempDir data;
  // Root of the recorder; the marker and the names index live directly in it.
  base::TempDir recorder;
  std::shared_ptr<Store> store;
  std::string recorderId;
  std::string destination;
  // Name-route view of the fake site, used to seed records, queue or edit replies and count
  // requests.
  fakesite::SiteNames names{fake};
};

// Plain suite over the shared fixture.
class ReconcileNames : public NamesTest, public ::testing::Test {};

// Only the site changed the name, since the recorder still holds the site's filename. The file is
// renamed, and the agreement is stored with the site's revision.
TEST_F(ReconcileNames, SiteRenameReachesTheRecorderAndIsRemembered) {
  NamedItem item = deliver("RECORDER/FOLDER_A/DS0001.MP3", "aula um");
  item.desiredFilename = "Aula um - Bereshit.MP3";
  item.revision = 2;
  names.Add(item);

  ASSERT_TRUE(reconcile().ok());
  EXPECT_EQ(entries("RECORDER/FOLDER_A"), std::vector<std::string>{"Aula um - Bereshit.MP3"});
  EXPECT_EQ(base::ReadTestFile(onRecorder("RECORDER/FOLDER_A/Aula um - Bereshit.MP3")), "aula um");
  // The index is written as two-space indented JSON, with the revision before the filename.
  EXPECT_EQ(base::ReadTestFile(indexFile()), "{\n  \"" + key(item.id) +
                                                 "\": {\n    \"revision\": 2,\n    \"filename\": \"Aula um - "
                                                 "Bereshit.MP3\"\n  }\n}");
  auto info = base::Stat(indexFile());
  ASSERT_TRUE(info.ok());
  // Masking with 07777 drops the file-type bits, so only the permission bits are compared with
  // 0600.
  EXPECT_EQ(info->mode & 07777, 0600u);
  // Only the marker, the index and the recordings' folder: no temporary file stays behind.
  EXPECT_EQ(entries(""), (std::vector<std::string>{".corvellan-names.json", ".corvellan.json", "RECORDER"}));

  auto listings = names.Requests(NameRoute::kListing);
  ASSERT_EQ(listings.size(), 1u);
  // The listing is scoped by recorder id in the query and by the recordings folder in a header.
  EXPECT_EQ(listings[0].target, "/api/sync?recorder=" + recorderId);
  EXPECT_EQ(listings[0].Header("Authorization"), "Bearer " + fake.Sessions().back().token);
  EXPECT_EQ(listings[0].Header("X-Corvellan-Recording-Scope"), "RECORDER");
  // Nothing changed on the recorder's side, so neither a name nor a date exchange is sent.
  EXPECT_EQ(names.Count(NameRoute::kName) + names.Count(NameRoute::kDate), 0u);
  bool listed = false;
  // A successful listing leaves a name_sync success event in the recorder log.
  for (const auto& e : Events()) listed = listed || (e.operation == "name_sync" && e.kind == "success");
  EXPECT_TRUE(listed);

  // The next scan queues the recording under its new name; a second run then finds everything agreed and
  // leaves the index alone.
  queue(job("RECORDER/FOLDER_A/Aula um - Bereshit.MP3", "aula um"));
  fake.ClearRequests();
  ASSERT_TRUE(reconcile().ok());
  auto again = base::Stat(indexFile());
  ASSERT_TRUE(again.ok());
  // An unchanged inode and modification time show the index file was neither replaced nor
  // rewritten.
  EXPECT_EQ(again->ino, info->ino);
  EXPECT_EQ(again->mtimeNsec, info->mtimeNsec);
  EXPECT_EQ(names.Count(NameRoute::kListing), 1u);
  // The second run sends only its listing and no other request.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// With no index entry, the site's filename acts as the last agreed name. A recorder name that
// differs from it while the desired name does not is a recorder rename, and it is sent as a title.
TEST_F(ReconcileNames, RecorderRenameIsSentAndTheSitesNameKept) {
  // The site keeps a title as sent, and names an empty one.
  names.SetNaming([](const NamedItem&, const std::string& title) {
    // The title is the recorder name without its extension: "Minha aula.MP3" gives "Minha aula",
    // and ".MP3" gives an empty title.
    if (title.empty()) return std::string("Shiur.MP3");
    return title + ".MP3";
  });
  NamedItem kept = deliver("RECORDER/Minha aula.MP3", "um");
  kept.filename = kept.desiredFilename = "DS0001.MP3";
  names.Add(kept);
  NamedItem bare = deliver("RECORDER/.MP3", "tres");
  bare.filename = bare.desiredFilename = "DS0003.MP3";
  names.Add(bare);

  ASSERT_TRUE(reconcile().ok());

  auto sent = names.Requests(NameRoute::kName);
  ASSERT_EQ(sent.size(), 2u);
  // The title is sent with the item's current revision, 1, and the fake answers with revision 2.
  EXPECT_EQ(sent[0].body, "{\"id\":\"" + kept.id + "\",\"recorder\":\"" + recorderId +
                              "\",\"revision\":1,\"title\":\"Minha aula\"}");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].body, "{\"id\":\"" + bare.id + "\",\"recorder\":\"" + recorderId +
                              "\",\"revision\":1,\"title\":\"\"}");
  // The fake's stored record after the exchange holds the name and revision it returned.
  EXPECT_EQ(names.Find(kept.id)->desiredFilename, "Minha aula.MP3");
  EXPECT_EQ(names.Find(kept.id)->revision, 2);
  // The recording with an empty title takes the name the site gave it.
  EXPECT_EQ(entries("RECORDER"), (std::vector<std::string>{"Minha aula.MP3", "Shiur.MP3"}));
  // Both agreements take the revision and name from the site's reply, not the ones that were sent.
  namesIndex want{{key(kept.id), {2, "Minha aula.MP3"}}, {key(bare.id), {2, "Shiur.MP3"}}};
  EXPECT_EQ(index(), want);
}

// The site returns a name other than the one sent: "Aula" comes back as "Aula (1).MP3", and the
// recorder file follows the reply.
TEST_F(ReconcileNames, SiteAdjustmentOfASentNameIsApplied) {
  names.SetNaming([](const NamedItem&, const std::string& title) { return title + " (1).MP3"; });
  NamedItem item = deliver("RECORDER/Aula.MP3", "conteudo");
  item.filename = item.desiredFilename = "DS0001.MP3";
  names.Add(item);
  ASSERT_TRUE(reconcile().ok());
  EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"Aula (1).MP3"});
  EXPECT_EQ(index(), (namesIndex{{key(item.id), {2, "Aula (1).MP3"}}}));
}

// Three recordings hit three outcomes in one run. The conflict and the name collision each add a
// line to the error, in listing order, and the third is still renamed and indexed.
TEST_F(ReconcileNames, ItemErrorsAreCollectedInOrderAndTheRestGoesOn) {
  // Changed on both sides since the last agreement, with nobody having chosen.
  NamedItem both = deliver("RECORDER/Meu nome.MP3", "a");
  both.filename = "DS0001.MP3";
  both.desiredFilename = "Nome do site.MP3";
  both.revision = 3;
  names.Add(both);
  // The site's name is held by another file: it is never replaced.
  base::WriteTestFile(onRecorder("RECORDER/Ocupado.MP3"), "outro arquivo");
  NamedItem taken = deliver("RECORDER/DS0002.MP3", "b");
  taken.desiredFilename = "Ocupado.MP3";
  taken.revision = 2;
  names.Add(taken);
  NamedItem fine = deliver("RECORDER/DS0003.MP3", "c");
  fine.desiredFilename = "Livre.MP3";
  fine.revision = 2;
  names.Add(fine);

  Error err = reconcile();
  // The second line is the collision error from the taken name; the first names the recording by
  // its recorder filename.
  EXPECT_EQ(err.Message(), "Meu nome.MP3 mudou no gravador e no site; escolha quais nomes manter\nfile exists");
  EXPECT_EQ(entries("RECORDER"), (std::vector<std::string>{"DS0002.MP3", "Livre.MP3", "Meu nome.MP3", "Ocupado.MP3"}));
  EXPECT_EQ(base::ReadTestFile(onRecorder("RECORDER/Ocupado.MP3")), "outro arquivo");
  EXPECT_EQ(base::ReadTestFile(onRecorder("RECORDER/DS0002.MP3")), "b");
  // A conflict sends no name, and a collision stops before any exchange.
  EXPECT_EQ(names.Count(NameRoute::kName), 0u);
  // Only a settled item gets an index entry; failed items leave none.
  EXPECT_EQ(index(), (namesIndex{{key(fine.id), {2, "Livre.MP3"}}}));
}

// The index entry for this site's key is the baseline. An entry stored under another site's key is
// ignored, so the second recording falls back to the site filename and is a conflict.
TEST_F(ReconcileNames, TheBaselineIsTheAgreementWithThisSite) {
  NamedItem siteOnly = deliver("RECORDER/Antigo.MP3", "a");
  siteOnly.filename = "DS0001.MP3";
  siteOnly.desiredFilename = "Novo.MP3";
  siteOnly.revision = 3;
  names.Add(siteOnly);
  NamedItem foreign = deliver("RECORDER/Meu.MP3", "b");
  foreign.filename = "DS0002.MP3";
  foreign.desiredFilename = "Do site.MP3";
  foreign.revision = 3;
  names.Add(foreign);
  // The first was last agreed with this site as "Antigo.MP3"; the second only with another site.
  const std::string other = "https://outra.example/" + foreign.id;
  namesIndex before{{key(siteOnly.id), {2, "Antigo.MP3"}}, {other, {2, "Meu.MP3"}}};
  // Seeds the index exactly as the program would encode it.
  base::WriteTestFile(indexFile(), encodeNamesIndex(before));

  Error err = reconcile();
  EXPECT_EQ(err.Message(), "Meu.MP3 mudou no gravador e no site; escolha quais nomes manter");
  EXPECT_EQ(entries("RECORDER"), (std::vector<std::string>{"Meu.MP3", "Novo.MP3"}));
  // Entries are only ever added or replaced: the other site's stays. Keys are written in byte order.
  const namesIndex after{{key(siteOnly.id), {3, "Novo.MP3"}}, {other, {2, "Meu.MP3"}}};
  EXPECT_EQ(index(), after);
  const std::string written = base::ReadTestFile(indexFile());
  EXPECT_EQ(written, encodeNamesIndex(after));
  // The test relies on this site's key sorting before the other site's key in byte order.
  EXPECT_LT(written.find(key(siteOnly.id)), written.find(other));
}

// Parameter is the preference passed to reconcile.
class ReconcileNamesPreference : public NamesTest, public ::testing::TestWithParam<std::string> {};

// Both recordings changed on both sides. "recorder" sends the recorder titles with the site's
// current revisions, 3 and 5, and stores 4 and 6 from the replies. Any other value, "outra"
// included, takes the site's names without an exchange.
TEST_P(ReconcileNamesPreference, SettlesEveryConflict) {
  const std::string preference = GetParam();
  NamedItem first = deliver("RECORDER/Gravador um.MP3", "um");
  first.filename = "DS0001.MP3";
  first.desiredFilename = "Site um.MP3";
  first.revision = 3;
  names.Add(first);
  NamedItem second = deliver("RECORDER/Gravador dois.MP3", "dois");
  second.filename = "DS0002.MP3";
  second.desiredFilename = "Site dois.MP3";
  second.revision = 5;
  names.Add(second);

  ASSERT_TRUE(reconcile(preference).ok());
  if (preference == "recorder") {
    auto sent = names.Requests(NameRoute::kName);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, "{\"id\":\"" + first.id + "\",\"recorder\":\"" + recorderId +
                                "\",\"revision\":3,\"title\":\"Gravador um\"}");
    EXPECT_EQ(sent[1].body, "{\"id\":\"" + second.id + "\",\"recorder\":\"" + recorderId +
                                "\",\"revision\":5,\"title\":\"Gravador dois\"}");
    EXPECT_EQ(entries("RECORDER"), (std::vector<std::string>{"Gravador dois.MP3", "Gravador um.MP3"}));
    EXPECT_EQ(index(), (namesIndex{{key(first.id), {4, "Gravador um.MP3"}}, {key(second.id), {6, "Gravador dois.MP3"}}}));
  } else {
    EXPECT_EQ(names.Count(NameRoute::kName), 0u);
    EXPECT_EQ(entries("RECORDER"), (std::vector<std::string>{"Site dois.MP3", "Site um.MP3"}));
    EXPECT_EQ(index(), (namesIndex{{key(first.id), {3, "Site um.MP3"}}, {key(second.id), {5, "Site dois.MP3"}}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, ReconcileNamesPreference, ::testing::Values("recorder", "site", "outra"));

// A named edit that turns a valid JSON reply into one the client must refuse.
struct BadReply {
  const char* name;
  std::function<void(json::Value&)> edit;
};

// A function-local static, so indexes from the Range below always point at the same five cases;
// the Range end must equal this count.
const std::vector<BadReply>& badNameReplies() {
  static const std::vector<BadReply> cases = {
      {"same revision", [](json::Value& v) { v["revision"] = v["revision"].get<int64_t>() - 1; }},
      {"no revision", [](json::Value& v) { v.erase("revision"); }},
      {"other recording", [](json::Value& v) { v["id"] = std::string(48, 'f'); }},
      {"no id", [](json::Value& v) { v.erase("id"); }},
      {"other content", [](json::Value& v) { v["sha256"] = std::string(64, '0'); }},
  };
  return cases;
}

class ReconcileNamesBadNameReply : public NamesTest, public ::testing::TestWithParam<size_t> {};

// A refused name reply ends the whole run. The error carries only its message, the earlier
// conflict is dropped, nothing is renamed and no index is written.
TEST_P(ReconcileNamesBadNameReply, StopsTheRunWithoutRenaming) {
  const BadReply& c = badNameReplies()[GetParam()];
  SCOPED_TRACE(c.name);
  // A conflict collected before the stop is dropped with it.
  NamedItem conflicted = deliver("RECORDER/Meu.MP3", "c");
  conflicted.filename = "DS0001.MP3";
  conflicted.desiredFilename = "Outro.MP3";
  conflicted.revision = 4;
  names.Add(conflicted);
  NamedItem sent = deliver("RECORDER/Gravado.MP3", "s");
  sent.filename = sent.desiredFilename = "DS0002.MP3";
  names.Add(sent);
  // Were the reply taken, the recording would be renamed to this.
  names.SetNaming([](const NamedItem&, const std::string&) { return std::string("Renomeado.MP3"); });
  // Applies the case's edit to every reply on the name route.
  names.Edit(NameRoute::kName, c.edit);

  Error err = reconcile();
  EXPECT_EQ(err.Message(), "resposta inválida ao atualizar nome");
  EXPECT_EQ(entries("RECORDER"), (std::vector<std::string>{"Gravado.MP3", "Meu.MP3"}));
  EXPECT_FALSE(base::Exists(indexFile()));
}

// Covers indexes 0 through 4, one per entry of badNameReplies.
INSTANTIATE_TEST_SUITE_P(Replies, ReconcileNamesBadNameReply, ::testing::Range<size_t>(0, 5));

// A site record is only acted on when exactly one queued job matches it on recorder file, size,
// content, destination, recorder and folder. Each case breaks one of these, or leaves the file
// missing or replaced by a symlink, and such a recording is skipped without an error.
TEST_F(ReconcileNames, RecordingsNotMatchedToOneQueuedFileAreSkipped) {
  struct Case {
    const char* folder;
    // Puts the recording on the recorder and in the queue in its own way; returns the site's record.
    std::function<NamedItem(const std::string& rel, const std::string& content)> make;
  };
  // The cases differ by one thing each: a size change, a twin file with the same content queued
  // too, another destination, another recorder id, another site folder, another site hash, a
  // removed file, and a symlink to a file with the right content.
  const std::vector<Case> cases = {
      {"tamanho",
       [&](const std::string& rel, const std::string& content) {
         NamedItem item = deliver(rel, content);
         base::WriteTestFile(onRecorder(rel), content + "!");
         return item;
       }},
      {"duplicado",
       [&](const std::string& rel, const std::string& content) {
         const std::string twin = base::DirName(rel) + "/DS0002.MP3";
         base::WriteTestFile(onRecorder(twin), content);
         queue(job(twin, content));
         return deliver(rel, content);
       }},
      {"destino",
       [&](const std::string& rel, const std::string& content) {
         NamedItem item = deliver(rel, content);
         lastJob([&](Job& j) { j.destination = *site->Destination("Outra"); });
         return item;
       }},
      {"gravador",
       [&](const std::string& rel, const std::string& content) {
         NamedItem item = deliver(rel, content);
         lastJob([](Job& j) { j.recorderId = std::string(48, 'b'); });
         return item;
       }},
      {"pasta",
       [&](const std::string& rel, const std::string& content) {
         NamedItem item = deliver(rel, content);
         item.folder = "Aulas/RECORDER/outra";
         return item;
       }},
      {"conteudo",
       [&](const std::string& rel, const std::string& content) {
         NamedItem item = deliver(rel, content);
         item.sha256 = base::Sha256Hex(content + "?");
         return item;
       }},
      {"ausente",
       [&](const std::string& rel, const std::string& content) {
         NamedItem item = deliver(rel, content);
         base::Ignore(base::Remove(onRecorder(rel)), "the case checks what the program does with the file gone");
         return item;
       }},
      {"link",
       [&](const std::string& rel, const std::string& content) {
         base::WriteTestFile(recorder.Join("alvo.bin"), content);
         NamedItem item = deliver(rel, content);
         base::Ignore(base::Remove(onRecorder(rel)), "the case checks what the program does with the file gone");
         EXPECT_EQ(::symlink("../../alvo.bin", onRecorder(rel).c_str()), 0);
         return item;
       }},
  };
  for (const Case& c : cases) {
    // The folder name doubles as the content, so every case has its own hash and cannot match
    // another case's job.
    NamedItem item = c.make("RECORDER/" + std::string(c.folder) + "/DS0001.MP3", c.folder);
    item.desiredFilename = "Do site.MP3";
    item.revision = 2;
    names.Add(item);
  }
  // Outside RECORDER, a recording is not the queue's business at all.
  NamedItem outside = deliver("MUSIC/DS0001.MP3", "fora");
  outside.desiredFilename = "Do site.MP3";
  outside.revision = 2;
  names.Add(outside);
  // The one recording that does match shows that the run went through the listing; two jobs of one path
  // are still one file.
  NamedItem matched = deliver("RECORDER/certo/DS0001.MP3", "certo");
  // A second, pending job for the same path still counts as one file, so the recording remains
  // matched.
  queue(testjobs::Make("RECORDER/certo/DS0001.MP3", "certo", kStatusPending, destination, recorderId));
  matched.desiredFilename = "Do site.MP3";
  matched.revision = 2;
  names.Add(matched);

  ASSERT_TRUE(reconcile().ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto files = entries("RECORDER/" + std::string(c.folder));
    // Only the site's name is checked, since cases leave different files behind.
    EXPECT_TRUE(std::find(files.begin(), files.end(), "Do site.MP3") == files.end());
  }
  // The MUSIC recording lies outside the scope sent with the listing, so it stays as it is.
  EXPECT_EQ(entries("MUSIC"), std::vector<std::string>{"DS0001.MP3"});
  EXPECT_EQ(entries("RECORDER/certo"), std::vector<std::string>{"Do site.MP3"});
  EXPECT_EQ(index(), (namesIndex{{key(matched.id), {2, "Do site.MP3"}}}));
  // Skipped recordings trigger no exchanges either.
  EXPECT_EQ(names.Count(NameRoute::kName) + names.Count(NameRoute::kDate), 0u);
}

// Every kind of unreadable index ends the run before any request. The file, or the link or
// directory in its place, is left byte for byte and inode for inode.
TEST_F(ReconcileNames, AnInvalidIndexStopsTheRunAndIsPreserved) {
  NamedItem item = deliver("RECORDER/DS0001.MP3", "a");
  item.desiredFilename = "Do site.MP3";
  item.revision = 2;
  names.Add(item);
  const std::string elsewhere = data.Join("outro.json");
  // A valid index elsewhere; the link case points at it to show a link is refused even when its
  // target would parse.
  base::WriteTestFile(elsewhere, encodeNamesIndex({{key(item.id), {2, "DS0001.MP3"}}}));

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // The inner lambda copies content, so each case keeps its own text after text returns.
  auto text = [&](std::string content) { return [&, content] { base::WriteTestFile(indexFile(), content); }; };
  const std::vector<Case> cases = {
      {"null", text("null")},
      {"array", text("[]")},
      {"string", text("\"x\"")},
      {"empty file", text("")},
      {"cut short", text("{\"a\": {\"revision\": 2")},
      {"wrong member type", text("{\"a\": {\"revision\": \"2\", \"filename\": \"x\"}}")},
      {"entry not an object", text("{\"a\": 2}")},
      {"over the limit", text("{}" + std::string(kNamesIndexLimit - 1, ' '))},
      {"directory", [&] { ASSERT_TRUE(base::MkdirAll(indexFile(), 0700).ok()); }},
      // A link is not the program's own file, whatever it points at.
      {"link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), indexFile().c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Lstat, so the link case compares the link itself rather than its target.
    auto before = base::Lstat(indexFile());
    ASSERT_TRUE(before.ok());
    // Only a regular file has bytes to compare; the directory and link cases compare inodes alone.
    const std::string bytes = before->IsRegular() ? base::ReadTestFile(indexFile()) : "";

    Error err = reconcile();
    EXPECT_EQ(err.Message(), "índice de nomes inválido; ele foi preservado");
    auto after = base::Lstat(indexFile());
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->ino, before->ino);
    if (before->IsRegular()) {
      EXPECT_TRUE(base::ReadTestFile(indexFile()) == bytes);
    }
    EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"DS0001.MP3"});
    // The index is read before the listing, so a bad index means the site receives nothing.
    EXPECT_TRUE(fake.Requests().empty());
    // Each case starts with no index at its path.
    base::RemoveTree(indexFile());
  }

  // At the limit exactly, the index is read.
  base::WriteTestFile(indexFile(), "{}" + std::string(kNamesIndexLimit - 2, ' '));
  ASSERT_TRUE(reconcile().ok());
  EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"Do site.MP3"});
}

// Each case breaks one precondition: the recorder marker, the configured destination, or a usable
// listing. The run then fails with that case's message, renames nothing and writes no index. The
// undo restores the fixture for the next case.
TEST_F(ReconcileNames, RunsOnlyForTheRegisteredRecorderAndAnAnsweringSite) {
  NamedItem item = deliver("RECORDER/DS0001.MP3", "a");
  item.desiredFilename = "Do site.MP3";
  item.revision = 2;
  names.Add(item);
  const std::string marker = onRecorder(kMarkerFile);
  const std::string markerBytes = base::ReadTestFile(marker);

  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
    // sends tells whether the listing request went out before the failure.
    std::string message;
    bool sends;
  };
  const std::vector<Case> cases = {
      {"no marker", [&] { ASSERT_TRUE(base::Remove(marker).ok()); },
       [&] { base::WriteTestFile(marker, markerBytes); }, "gravador não corresponde à configuração", false},
      {"another recorder's marker",
       [&] { base::WriteTestFile(marker, encodeMarker({1, std::string(48, 'b'), "Outro"})); },
       [&] { base::WriteTestFile(marker, markerBytes); }, "gravador não corresponde à configuração", false},
      {"local destination", [&] { setConfig([](Config& c) { c.destination = "/destino"; }); },
       [&] { setConfig([&](Config& c) { c.destination = destination; }); }, "destino do site inválido", false},
      {"listing refused", [&] { names.Queue(NameRoute::kListing, Reply(500, "application/json", "{}")); }, [] {},
       kNotConfirmed, true},
      {"listing of another form", [&] { names.Queue(NameRoute::kListing, Reply::JSON({{"items", "nenhum"}})); },
       [] {}, "resposta inválida da biblioteca", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    c.make();
    Error err = reconcile();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"DS0001.MP3"});
    EXPECT_FALSE(base::Exists(indexFile()));
    EXPECT_EQ(fake.Requests().size(), c.sends ? 1u : 0u);
    c.undo();
  }
}

// Items are handled in listing order. The item before the malformed one is settled and indexed,
// while the malformed item and the valid one after it are left untouched.
TEST_F(ReconcileNames, AnItemWithInvalidMetadataStopsTheRunWhereItStands) {
  NamedItem agreed = deliver("RECORDER/DS0001.MP3", "a");
  NamedItem other = deliver("RECORDER/DS0002.MP3", "b");
  other.desiredFilename = "Do site.MP3";
  other.revision = 2;
  auto value = [](const NamedItem& item) {
    // Builds a listing item by hand, so each case can corrupt exactly one member of an otherwise
    // valid item.
    return json::Value{{"id", item.id},          {"sha256", item.sha256},   {"size", item.size},
                       {"folder", item.folder},  {"filename", item.filename}, {"desiredFilename", item.desiredFilename},
                       {"revision", item.revision}, {"needsFileDate", false}};
  };
  const std::vector<BadReply> cases = {
      {"revision 0", [](json::Value& v) { v["revision"] = 0; }},
      {"negative revision", [](json::Value& v) { v["revision"] = -1; }},
      {"no revision", [](json::Value& v) { v.erase("revision"); }},
      {"short id", [](json::Value& v) { v["id"] = std::string(47, 'a'); }},
      {"long id", [](json::Value& v) { v["id"] = std::string(49, 'a'); }},
      {"short sha256", [](json::Value& v) { v["sha256"] = v["sha256"].get<std::string>().substr(1); }},
      {"null item", [](json::Value& v) { v = nullptr; }},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case corrupts a fresh copy of the valid item.
    json::Value bad = value(other);
    c.edit(bad);
    // A valid copy of the same item follows the bad one, showing the run stops at the bad item
    // rather than skipping it.
    names.Queue(NameRoute::kListing, Reply::JSON({{"items", {value(agreed), bad, value(other)}}}));
    Error err = reconcile();
    EXPECT_EQ(err.Message(), "metadados inválidos recebidos do site");
    // The item before it was settled and remembered; nothing after it was touched.
    EXPECT_EQ(index(), (namesIndex{{key(agreed.id), {1, "DS0001.MP3"}}}));
    EXPECT_EQ(entries("RECORDER"), (std::vector<std::string>{"DS0001.MP3", "DS0002.MP3"}));
    // Removes the index so each case starts without a baseline.
    ASSERT_TRUE(base::Remove(indexFile()).ok());
  }
}

// Cancels `ctx` once `after` has passed, from another thread, as the end of a device pass would.
class CancelLater {
 public:
  CancelLater(const Context& ctx, std::chrono::milliseconds after)
      : thread_([ctx, after] {
          std::this_thread::sleep_for(after);
          ctx.Cancel();
        }) {}
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

// A held reply never comes until released. The first name exchange waits until the cancel at 200
// ms and fails; the second starts on a context that is already canceled and fails at once. Both
// are collected, not run-stopping.
TEST_F(ReconcileNames, AnEndedRunFailsTheExchangeUnderWay) {
  NamedItem first = deliver("RECORDER/Um.MP3", "um");
  first.filename = first.desiredFilename = "DS0001.MP3";
  names.Add(first);
  NamedItem second = deliver("RECORDER/Dois.MP3", "dois");
  second.filename = second.desiredFilename = "DS0002.MP3";
  names.Add(second);
  const std::string canceled = Error::Canceled().Message();

  // The site never answers the first name exchange; the second then fails at once: each is collected.
  names.Queue(NameRoute::kName, Reply::JSON(json::Value::object()).Held());
  names.Queue(NameRoute::kName, Reply::JSON(json::Value::object()).Held());
  {
    Context ctx = Context::Background().WithCancel();
    CancelLater cancel(ctx, std::chrono::milliseconds(200));
    Error err = reconcile("", ctx);
    // Two collected errors, joined by a newline, each carrying the cancellation message.
    EXPECT_EQ(err.Message(), canceled + "\n" + canceled);
    EXPECT_TRUE(err.Has(base::Tag::kCanceled));
  }

  // An ended listing stops the run.
  names.Queue(NameRoute::kListing, Reply::JSON(json::Value::object()).Held());
  {
    Context ctx = Context::Background().WithCancel();
    CancelLater cancel(ctx, std::chrono::milliseconds(200));
    EXPECT_EQ(reconcile("", ctx).Message(), canceled);
  }
  // Lets the held replies go now that no run is waiting on them.
  fake.Release();

  // No exchange completed, so no file was renamed and no index exists.
  EXPECT_EQ(entries("RECORDER"), (std::vector<std::string>{"Dois.MP3", "Um.MP3"}));
  EXPECT_FALSE(base::Exists(indexFile()));
}

// Dates are written in the computer's local time zone; the tests fix it three hours west of UTC.
class LocalZone {
 public:
  LocalZone() {
    // A POSIX zone named "-03", three hours west of UTC.
    env_.emplace("TZ", "<-03>3");
    ::tzset();
  }
  ~LocalZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<base::http_testing::ScopedEnv> env_;
};

// The zone member is built after the base fixture, so it is in force for every reconcile the test
// runs.
class DatesTest : public NamesTest {
 protected:
  // A recording whose date the site still lacks, modified at 2024-03-01T01:30:00Z.
  NamedItem dated(const std::string& rel, const std::string& content) {
    NamedItem item = deliver(rel, content);
    item.needsFileDate = true;
    // The time falls in the early hours of a UTC day, so three hours west it lands on the previous
    // local day, the date the tests expect.
    EXPECT_TRUE(base::SetModTime(onRecorder(rel), 1709256600, 0).ok());
    return item;
  }

  LocalZone zone;
};

class ReconcileDates : public DatesTest, public ::testing::Test {};

// The date goes out as the local calendar day, with the recording's hash, under the session's
// bearer token.
TEST_F(ReconcileDates, TheLocalDateIsSentForTheVerifiedRecording) {
  NamedItem item = dated("RECORDER/DS0001.MP3", "aula");
  names.Add(item);
  ASSERT_TRUE(reconcile().ok());

  auto sent = names.Requests(NameRoute::kDate);
  ASSERT_EQ(sent.size(), 1u);
  // Body members appear in sorted key order.
  EXPECT_EQ(sent[0].body, "{\"fileDate\":\"2024-02-29\",\"id\":\"" + item.id + "\",\"recorder\":\"" + recorderId +
                              "\",\"sha256\":\"" + item.sha256 + "\"}");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + fake.Sessions().back().token);
  EXPECT_EQ(names.Find(item.id)->fileDate, "2024-02-29");
  // Even with no rename, the run stores the agreement at the site's revision 1.
  EXPECT_EQ(index(), (namesIndex{{key(item.id), {1, "DS0001.MP3"}}}));
  bool recorded = false;
  // A successful date exchange leaves a site_request success event.
  for (const auto& e : Events()) recorded = recorded || (e.operation == "site_request" && e.kind == "success");
  EXPECT_TRUE(recorded);
}

// The name step works on the item the date reply returns, so a rename that arrives in that reply
// is applied in the same run.
TEST_F(ReconcileDates, TheDateReplyIsTheItemTheNameStepWorksOn) {
  NamedItem item = dated("RECORDER/DS0001.MP3", "aula");
  names.Add(item);
  names.Edit(NameRoute::kDate, [](json::Value& v) {
    v["desiredFilename"] = "Com data.MP3";
    v["revision"] = 2;
  });
  ASSERT_TRUE(reconcile().ok());
  EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"Com data.MP3"});
  EXPECT_EQ(index(), (namesIndex{{key(item.id), {2, "Com data.MP3"}}}));
}

TEST_F(ReconcileDates, NoDateIsSentWhileUploadsAreNotAllowed) {
  // Pairing again stores a session that forbids uploads.
  fake.SetUploadAllowed(false);
  ASSERT_EQ(Pair(), "");
  ASSERT_FALSE(site->UploadAllowed());
  NamedItem item = dated("RECORDER/DS0001.MP3", "aula");
  item.desiredFilename = "Do site.MP3";
  item.revision = 2;
  names.Add(item);
  ASSERT_TRUE(reconcile().ok());
  // While uploads are forbidden no date is sent, but names are still settled.
  EXPECT_EQ(names.Count(NameRoute::kDate), 0u);
  EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"Do site.MP3"});
}

// A failed date exchange is collected as the run's error, and the name step for the item still
// runs.
TEST_F(ReconcileDates, AFailedDateExchangeIsCollectedAndTheNameStillSettled) {
  NamedItem item = dated("RECORDER/DS0001.MP3", "aula");
  item.desiredFilename = "Do site.MP3";
  item.revision = 2;
  names.Add(item);
  names.Queue(NameRoute::kDate, Reply(503, "application/json", "{}"));
  EXPECT_EQ(reconcile().Message(), kNotConfirmed);
  EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"Do site.MP3"});
  EXPECT_EQ(index(), (namesIndex{{key(item.id), {2, "Do site.MP3"}}}));
}

// Same size, different content: the hash check fails before the date step. The run stops, with no
// date sent, no rename and no index written.
TEST_F(ReconcileDates, ARecordingChangedOnTheRecorderStopsTheRun) {
  NamedItem item = dated("RECORDER/DS0001.MP3", "aula");
  item.desiredFilename = "Do site.MP3";
  item.revision = 2;
  names.Add(item);
  // Same size, other content: the site's recording is no longer what the recorder holds.
  base::WriteTestFile(onRecorder("RECORDER/DS0001.MP3"), "AULA");
  EXPECT_EQ(reconcile().Message(), "a cópia local falhou na verificação; ela foi mantida para diagnóstico");
  EXPECT_EQ(names.Count(NameRoute::kDate), 0u);
  EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"DS0001.MP3"});
  EXPECT_FALSE(base::Exists(indexFile()));
}

class ReconcileDateReply : public DatesTest, public ::testing::TestWithParam<std::string> {};

// A date reply naming another id or hash stops the run after its one request; nothing is renamed
// or indexed.
TEST_P(ReconcileDateReply, ForAnotherRecordingStopsTheRun) {
  const std::string member = GetParam();
  NamedItem item = dated("RECORDER/DS0001.MP3", "aula");
  item.desiredFilename = "Do site.MP3";
  item.revision = 2;
  names.Add(item);
  // Appending a character makes the member differ from what was sent.
  names.Edit(NameRoute::kDate, [member](json::Value& v) { v[member] = v[member].get<std::string>() + "x"; });
  EXPECT_EQ(reconcile().Message(), "resposta inválida ao atualizar data");
  EXPECT_EQ(names.Count(NameRoute::kDate), 1u);
  EXPECT_EQ(entries("RECORDER"), std::vector<std::string>{"DS0001.MP3"});
  EXPECT_FALSE(base::Exists(indexFile()));
}

// One run for each member that must match the request.
INSTANTIATE_TEST_SUITE_P(Members, ReconcileDateReply, ::testing::Values("id", "sha256"));

}  // namespace
}  // namespace corvellan::syncer
