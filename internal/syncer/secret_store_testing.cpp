/*
 * Implements the in-memory store: each operation takes the mutex, counts the call, and returns the
 * matching fail error, when one is set, before the map is touched. A missing entry gives
 * SecretNotFound, as the system store does. Set creates or replaces through operator[]. Entries
 * returns a copy taken under the lock.
 */
#include "internal/syncer/secret_store_testing.h"

namespace corvellan::syncer {

base::Result<std::string> MemorySecretStore::Get(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  ++gets;
  if (failGet) return failGet;
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return SecretNotFound();
  return it->second;
}

base::Error MemorySecretStore::Set(const std::string& service, const std::string& account,
                                   const std::string& secret) {
  std::lock_guard lock(mu_);
  ++sets;
  if (failSet) return failSet;
  entries_[{service, account}] = secret;
  return {};
}

base::Error MemorySecretStore::Delete(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  ++deletes;
  if (failDelete) return failDelete;
  if (entries_.erase({service, account}) == 0) return SecretNotFound();
  return {};
}

std::map<std::pair<std::string, std::string>, std::string> MemorySecretStore::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace corvellan::syncer
