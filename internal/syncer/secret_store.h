// The system credential store seam: get, set and delete of one secret text by service and account. The
// real store is the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret; tests use the
// in-memory one of secret_store_testing.h.
#pragma once

#include <memory>
#include <string>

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

}  // namespace corvellan::syncer
