// Disk faults put between podcast downloads and the recorder: whatever call fails, an episode appears under
// its own name only whole and verified, the only file of ours that may stay behind is the resumable partial
// download holding the first bytes of its episode, and the next run on a healthy disk finishes the copy.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/faulty_fs_testing.h"
#include "internal/base/files.h"
#include "internal/base/testing.h"
#include "internal/syncer/podcasts.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site.h"
#include "internal/syncer/store.h"
#include "internal/syncer/testing/fake_site.h"
#include "internal/syncer/testing/fake_site_podcasts.h"
#include "internal/syncer/vault.h"

namespace corvellan::syncer {
namespace {

using base::FaultyFileSystem;
using Call = FaultyFileSystem::Call;
using fakesite::Episode;

struct Fault {
  Call call;
  int errnum;
  const char* name;
  std::vector<int> nths;
};
// Two episodes make each kind of call at least twice: the marker's and the partial file's open, the partial
// file's writes and flush, the final move, and the index's temporary file, writes, flush, rename and folder
// flush. The larger numbers reach the second episode's download.
const Fault kFaults[] = {
    {Call::kOpen, EIO, "open EIO", {1, 2, 3, 4}},
    {Call::kWrite, ENOSPC, "write ENOSPC", {1, 2, 12, 20}},
    {Call::kWrite, EIO, "write EIO", {5}},
    {Call::kSync, EIO, "flush EIO", {1, 2, 3}},
    {Call::kRenameNoReplace, EIO, "final move EIO", {1, 2}},
    {Call::kRename, ENOSPC, "index rename ENOSPC", {1, 2}},
    {Call::kSyncDir, EIO, "folder flush EIO", {1, 2}},
};

class PodcastFaults {
 public:
  explicit PodcastFaults(const std::string& label) : label_(label) {
    episodes_ = {Episode{base::RandomHex(24), "Aula um", "um.mp3", base::TestBytes(200 * 1024, 1), {}, {}},
                 Episode{base::RandomHex(24), "Aula dois", "dois.mp3", base::TestBytes(150 * 1024, 2), {}, {}}};
    fake_.SetEpisodes(episodes_);
    auto opened = OpenStore(data_.path(), fs_);
    EXPECT_TRUE(opened.ok()) << label_;
    store_ = *opened;
    auto marker = Register(recorder_.path(), "Gravador");
    EXPECT_TRUE(marker.ok()) << label_;
    EXPECT_TRUE(store_->Update([&](State& s) {
                         s.config.recorderOnly = true;
                         s.config.recorderId = marker->ID;
                         s.config.destination = "site:" + fake_.Address() + "/Shiurim";
                         return Error();
                       })
                    .ok());
    EXPECT_TRUE(base::MkdirAll(folder(), 0700).ok());
    site_.AllowLoopback = true;
    site_.Vault = vault_;
    site_.Client = fakesite::ClientWithLimit(std::chrono::seconds(20));
    EXPECT_TRUE(site_.SetEndpoint(fake_.Address()).ok());
    EXPECT_TRUE(fake_.Authorize(*vault_).ok());
  }

  FaultyFileSystem& fs() { return fs_; }
  PodcastSync Sync() {
    return site_.SyncPodcasts(base::Context::Background(), *store_, recorder_.path(), [](const std::string&) {});
  }

  // An episode under its own name holds exactly its bytes; a partial download holds the first bytes of its
  // episode; nothing else of ours is left in the podcast folder or at the recorder's root.
  void ExpectOnlyWholeEpisodesAndPartials() {
    std::vector<std::string> allowed;
    for (const Episode& e : episodes_) {
      const std::string name = base::BaseName(file(e));
      const std::string part = base::BaseName(podcastPartial(folder(), fake_.Scope(), e.id));
      allowed.push_back(name);
      allowed.push_back(part);
      if (base::Exists(file(e))) {
        EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio) << label_ << ": " << name;
      }
      if (base::Exists(base::JoinPath(folder(), part))) {
        const std::string held = base::ReadTestFile(base::JoinPath(folder(), part));
        EXPECT_TRUE(e.audio.starts_with(held)) << label_ << ": " << part;
      }
    }
    for (const base::DirEntry& entry : *base::ReadDir(folder())) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), entry.name), allowed.end()) << label_ << ": " << entry.name;
    }
    for (const base::DirEntry& entry : *base::ReadDir(recorder_.path())) {
      if (entry.name.starts_with(".corvellan-")) {
        EXPECT_EQ(entry.name, kPodcastIndexFile) << label_;
      }
    }
  }

  // Every episode in place with its bytes, and no partial download left.
  void ExpectFinished() {
    for (const Episode& e : episodes_) {
      EXPECT_TRUE(base::ReadTestFile(file(e)) == e.audio) << label_ << ": " << e.title;
      EXPECT_FALSE(base::Exists(podcastPartial(folder(), fake_.Scope(), e.id))) << label_ << ": " << e.title;
    }
    ExpectOnlyWholeEpisodesAndPartials();
  }

 private:
  std::string folder() const { return recorder_.Join("PODCAST"); }
  std::string file(const Episode& e) const {
    SiteItem item;
    item.id = e.id;
    item.title = e.title;
    return base::JoinPath(folder(), podcastFilename(item));
  }

  std::string label_;
  base::TempDir data_;
  base::TempDir recorder_;
  fakesite::PodcastSite fake_;
  std::vector<Episode> episodes_;
  FaultyFileSystem fs_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<SessionVault> vault_ = std::make_shared<SessionVault>();
  SiteRemote site_;
};

TEST(PodcastFaultTest, EpisodesArePlacedOnlyWholeAndTheNextRunFinishesThem) {
  for (const Fault& fault : kFaults) {
    for (int nth : fault.nths) {
      const std::string label = std::string(fault.name) + " #" + std::to_string(nth);
      PodcastFaults t(label);

      t.fs().FailNth(fault.call, nth, fault.errnum);
      PodcastSync first = t.Sync();
      EXPECT_EQ(t.fs().Failed(), 1) << label << ": the call is made too seldom to test";
      if (t.fs().Failed() > 0 && fault.call != Call::kSyncDir) {
        // A folder flush after the index is written is best effort; every other failure ends the run.
        EXPECT_TRUE(first.error) << label;
      } else {
        EXPECT_FALSE(first.error) << label << ": " << first.error.Message();
      }
      t.ExpectOnlyWholeEpisodesAndPartials();

      t.fs().Heal();
      PodcastSync second = t.Sync();
      EXPECT_FALSE(second.error) << label << ": " << second.error.Message();
      EXPECT_EQ(second.result.Selected, 2) << label;
      EXPECT_EQ(first.result.Added + second.result.Added, 2) << label;
      t.ExpectFinished();
    }
  }
}

}  // namespace
}  // namespace corvellan::syncer
