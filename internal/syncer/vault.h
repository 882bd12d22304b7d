// Credential vaults: the one credential record of a data directory (the paired site session, or the
// user's Google OAuth client with its Drive token), kept either in the system credential store on the
// user's own computer or only in memory on a borrowed one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"
#include "internal/syncer/secret_store.h"

namespace corvellan::syncer {

struct Credentials {
  std::string SiteURL;
  std::string ClientID;
  std::string ClientSecret;
  // Raw JSON, kept byte for byte: the site session or the Google OAuth token. Empty when there is none.
  std::string Token;
};

class Vault {
 public:
  virtual ~Vault() = default;
  // No error when the store can hold a record now.
  virtual base::Error Check() = 0;
  // The stored record, or an error when there is none or it cannot be read.
  virtual base::Result<Credentials> Load() = 0;
  // Replaces the stored record.
  virtual base::Error Save(const Credentials& c) = 0;
};

// Google's OAuth 2.0 token endpoint.
inline constexpr const char* kGoogleTokenURL = "https://oauth2.googleapis.com/token";

// The vault of a borrowed computer: memory only, wiped at exit. Every record handed out or taken in is a
// copy, so no caller shares token bytes with the vault.
class SessionVault : public Vault {
 public:
  ~SessionVault() override;

  base::Error Check() override;
  base::Result<Credentials> Load() override;
  base::Error Save(const Credentials& c) override;

  // The record, with the Google access token renewed first when less than 60 seconds of it remain. The
  // vault stays locked across the exchange with the token endpoint.
  base::Result<Credentials> Fresh(const base::Context& ctx);
  // Overwrites the stored secrets in place and forgets the record.
  void Clear();

  // The HTTP client for renewals; a client of our own when absent.
  std::shared_ptr<base::http::Client> Client;
  // Where renewals go, and how long one may take.
  std::string TokenURL = kGoogleTokenURL;
  std::chrono::milliseconds Timeout{30000};
  // The clock that decides whether a token is about to end and dates a renewed one.
  std::function<base::Time()> Now = base::Time::Now;

 private:
  std::mutex mu;
  Credentials credentials;
};

// The vault of the user's own computer: one entry of the system credential store per data directory.
class SystemVault : public Vault {
 public:
  base::Error Check() override;
  base::Result<Credentials> Load() override;
  base::Error Save(const Credentials& c) override;

  // The entry's account: 32 lower-case hexadecimal digits derived from the data directory.
  std::string Account;
  // The system credential store; tests put an in-memory one here.
  std::shared_ptr<SecretStore> Store = SystemSecretStore();
};

// The system vault of the data directory `dir` (the absolute path as the shell resolved it).
std::shared_ptr<SystemVault> NewVault(const std::string& dir);

// The service name of every entry the program keeps in the system credential store.
inline constexpr const char* kVaultService = "Corvellan";

// The stored form of a record and back: compact JSON with the token embedded as it is. Exposed for tests.
base::Result<std::string> encodeCredentials(const Credentials& c);
base::Result<Credentials> decodeCredentials(std::string_view text);

}  // namespace corvellan::syncer
