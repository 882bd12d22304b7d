// rclone's JSON listing of a destination folder, as the delivery hub reads it to choose a free name and to
// confirm a copy. rclone itself is replaced by a stand-in (fake_rclone.cpp) that prints the input as the
// listing. The first byte picks the reading alone ('0') or a whole delivery ('1'), which lists twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/syncer/remote.h"
#include "internal/syncer/store.h"

using namespace corvellan;
using namespace corvellan::syncer;

namespace {

struct World {
  World() {
    const std::string content = "gravação";
    job.recorderId = "0123456789abcdef0123456789abcdef0123456789abcdef";
    job.id = std::string(64, 'a');
    job.path = "RECORDER/FOLDER_A/aula01.mp3";
    job.sha256 = base::Sha256Hex(content);
    job.md5 = base::Md5Hex(content);
    job.size = static_cast<int64_t>(content.size());
    job.destination = "/destino";
    job.status = std::string(kStatusPending);
    base::WriteTestFile(base::JoinPath(data, "blobs/" + job.sha256), content);
    auto opened = OpenStore(data);
    if (!opened.ok()) std::abort();
    store = *opened;
    remote.Binary = CORVELLAN_FAKE_RCLONE;
    remote.Dir = data;
    remote.LocalOnly = true;
    if (::setenv("CORVELLAN_FUZZ_LISTING", listing.c_str(), 1) != 0) std::abort();
  }

  const std::string data = fuzz::Scratch().Join("listing");
  const std::string listing = fuzz::Scratch().Join("listing.json");
  Job job;
  std::shared_ptr<Store> store;
  Rclone remote;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static World* world = new World();
  base::WriteTestFile(world->listing, fuzz::AsText(data + 1, size - 1));
  const base::Context ctx = base::Context::Background();
  if (data[0] % 2 == 0) {
    auto files = world->remote.files(ctx, "/destino/RECORDER/FOLDER_A");
    if (!files.ok()) {
      FUZZ_CHECK(!files.error().Message().empty(), "a refused listing has a reason");
      return 0;
    }
    for (const RemoteFile& file : *files) {
      if (same(file, world->job)) FUZZ_CHECK(file.Size == world->job.size, "a matching file has the job's size");
    }
  } else {
    auto delivered = world->remote.Upload(ctx, *world->store, world->job);
    if (delivered.ok()) {
      FUZZ_CHECK(delivered->starts_with("RECORDER/FOLDER_A/aula01"), "a delivery lands beside the job's name");
    } else {
      FUZZ_CHECK(!delivered.error().Message().empty(), "a failed delivery has a reason");
    }
  }
  return 0;
}
