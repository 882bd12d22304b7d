// The delivery hub: one queued recording reaches the user's one destination, verified. Site destinations go
// to the site client; Google Drive folders and local folders are served by running rclone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/syncer/store.h"
#include "internal/syncer/vault.h"

namespace corvellan::syncer {

class SiteRemote;

// One file of a destination folder: an entry of rclone's JSON listing, or of a local folder read directly.
struct RemoteFile {
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  std::map<std::string, std::string> Hashes;
};

// The path of the rclone executable: beside our own executable first, then on the search path.
Result<std::string> FindRclone(base::FileSystem& fs = base::RealFileSystem());

class Rclone {
 public:
  std::shared_ptr<SiteRemote> Site;
  std::string Binary;
  std::string Dir;
  std::shared_ptr<syncer::Vault> Vault;
  bool LocalOnly = false;
  // Where the configuration handed to each rclone run is written and read back.
  base::FileSystem* FS = &base::RealFileSystem();

  // Stores the Google OAuth client and token, waiting for any running copy to end.
  Error SaveCredentials(const Credentials& credentials);

  // Delivers one job; returns the delivered path relative to the destination's root.
  Result<std::string> Upload(const base::Context& ctx, Store& store, const Job& job);

  // Internal steps, public for the tests of the hub.
  Result<std::string> command(const base::Context& ctx, const std::vector<std::string>& args);
  Result<std::vector<RemoteFile>> files(const base::Context& ctx, const std::string& folder);

 private:
  Result<std::string> sessionCommand(const base::Context& ctx, SessionVault& vault,
                                     const std::vector<std::string>& args);
  Result<std::string> run(const base::Context& ctx, const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& env);

  std::mutex mu;
};

// A listed file holds the job's recording: same size and MD5.
bool same(const RemoteFile& file, const Job& job);

// What one queue step did: whether a due job was found and attempted, and how the attempt ended.
struct [[nodiscard]] QueueStep {
  bool attempted = false;
  Error error;
};

// The queue step: delivers the first due job and records the outcome in one transaction, with an
// exponential back-off for failures.
QueueStep ProcessOne(const base::Context& ctx, Store& store, Rclone& remote);

}  // namespace corvellan::syncer
