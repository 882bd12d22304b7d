// The system credential store seam: get, set and delete of one secret text by service and account. The
// real store is the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret; tests use the
// in-memory one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace corvellan::syncer {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text; a missing entry gives an error tagged kNotExist.
  virtual base::Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  // Creates the entry or replaces its text.
  virtual base::Error Set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removes the entry; a missing entry gives an error tagged kNotExist.
  virtual base::Error Delete(const std::string& service, const std::string& account) = 0;
};

// The desktop's Secret Service. Every call first makes sure that the default collection exists and is
// unlocked, since the service answers a lookup in a locked or absent keyring with "nothing" as well. No call
// ever asks the service to unlock anything, so none raises a password prompt.
std::shared_ptr<SecretStore> SystemSecretStore();

// The error of a missing entry, shared by every store so callers see one text.
base::Error SecretNotFound();

// An in-memory store for tests, with switches that make its operations fail as a locked store would.
class MemorySecretStore : public SecretStore {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override;
  base::Error Set(const std::string& service, const std::string& account, const std::string& secret) override;
  base::Error Delete(const std::string& service, const std::string& account) override;

  // When set, the operation fails with this error and changes nothing.
  base::Error fail_get;
  base::Error fail_set;
  base::Error fail_delete;
  // How many times each operation was called.
  int gets = 0;
  int sets = 0;
  int deletes = 0;

  // The entries, by service and account.
  std::map<std::pair<std::string, std::string>, std::string> Entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace corvellan::syncer
