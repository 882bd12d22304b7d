// An in-memory credential store for tests. Not part of the program.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/syncer/secret_store.h"

namespace corvellan::syncer {

// An in-memory store, with switches that make its operations fail as a locked store would.
class MemorySecretStore : public SecretStore {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override;
  base::Error Set(const std::string& service, const std::string& account, const std::string& secret) override;
  base::Error Delete(const std::string& service, const std::string& account) override;

  // When set, the operation fails with this error and changes nothing.
  base::Error failGet;
  base::Error failSet;
  base::Error failDelete;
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
