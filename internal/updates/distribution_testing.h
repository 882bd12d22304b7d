// Test fixtures for self-update: a signing key made on the spot and a distribution origin served over TLS
// on 127.0.0.1 with a certificate of a throw-away authority. Header-only, for tests.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/http.h"
#include "internal/base/http_testing.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/base/time.h"
#include "internal/updates/updates.h"

namespace corvellan::updates::testing {

// An Ed25519 key pair of the test's own.
class SigningKey {
 public:
  // Makes a fresh Ed25519 key for each fixture. A fixture that cannot be built aborts the test
  // binary.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) std::abort();
  }
  // Returns the raw 32-byte public key, not PEM or DER.
  std::string Public() const {
    unsigned char raw[32];
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &size) != 1) std::abort();
    return std::string(reinterpret_cast<char*>(raw), size);
  }
  // Ed25519 signs in one shot: Init takes no digest, and DigestSign covers the whole message,
  // giving a 64-byte signature.
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t size = sizeof sig;
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      std::abort();
    }
    return std::string(reinterpret_cast<char*>(sig), size);
  }
  // The envelope of exactly these payload bytes.
  Envelope Seal(std::string_view payload) const { return {encodeBase64(payload), encodeBase64(Sign(payload))}; }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Turns an envelope into the JSON text a distribution would serve.
inline std::string EnvelopeText(const Envelope& e) { return base::json::Encode(envelopeValue(e)); }

// A manifest as the distribution writes it, with one artifact per key.
inline base::json::Value ManifestValue(const std::string& version, const std::string& key, const std::string& url,
                                       const std::string& sha256, int64_t size,
                                       const std::string& executable = std::string(64, 'a')) {
  // The executable default of 64 'a' characters is valid 32-byte hex, so validHash accepts it; an
  // empty string leaves the field out.
  base::json::Value artifact = base::json::Value::object();
  artifact["url"] = url;
  artifact["sha256"] = sha256;
  artifact["size"] = size;
  if (!executable.empty()) artifact["executableSha256"] = executable;
  base::json::Value m = base::json::Value::object();
  m["version"] = version;
  // Dated one hour in the past, so the publication time is never later than the clock of the test
  // that reads it.
  m["publishedAt"] = base::Time::NowUTC().Add(-std::chrono::hours(1)).Format();
  m["artifacts"] = base::json::Value::object();
  m["artifacts"][key] = artifact;
  return m;
}

// An HTTPS origin on 127.0.0.1 (its certificate also names "localhost", so that a redirect there reaches a
// server the client trusts on another host name). Routes are answered from a table the test fills in.
class Distribution {
 public:
  // A status, a body and an optional Location header; a route's Reply is copied out under the lock
  // for each request.
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // for redirects
  };

  // Delegates with a new temp dir. The other constructor lets a caller share one dir, and the dir
  // stays alive as long as any holder of the pointer does.
  Distribution() : Distribution(std::make_shared<base::TempDir>()) {}
  explicit Distribution(std::shared_ptr<base::TempDir> dir) : dir_(std::move(dir)) {
    // A throw-away authority; only CaFile() is trusted by clients made through Client().
    auto ca = base::http_testing::MakeCert(
        {.commonName = "Test CA", .dnsNames = {}, .ipAddresses = {}, .isCA = true});
    // A leaf with default options, signed by the authority.
    auto leaf = base::http_testing::MakeCert({}, &ca);
    base::WriteTestFile(dir_->Join("ca.pem"), ca.certPEM);
    base::WriteTestFile(dir_->Join("cert.pem"), leaf.certPEM);
    base::WriteTestFile(dir_->Join("key.pem"), leaf.keyPEM);
    // The server loads the certificate and key from the files just written.
    server_ = std::make_unique<httplib::SSLServer>(dir_->Join("cert.pem").c_str(), dir_->Join("key.pem").c_str());
    // One catch-all handler. It runs on the server's threads, so the route and hit tables are read
    // under mu_. An unknown path gets 404 with an empty body but is still counted.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply{404, "", ""};
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++hits_[req.path];
        auto it = routes_.find(req.path);
        if (it != routes_.end()) reply = it->second;
      }
      res.status = reply.status;
      if (!reply.location.empty()) res.set_header("Location", reply.location);
      res.set_content(reply.body, "application/octet-stream");
    });
    // Binds first to learn the free port, then serves on its own thread; the constructor spins
    // until the server reports that it is running.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stops the listener before joining, otherwise the join would never return.
  ~Distribution() {
    server_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string Url(std::string_view path) const { return Origin() + std::string(path); }
  std::string CaFile() const { return dir_->Join("ca.pem"); }
  // A client that trusts only the test authority.
  std::shared_ptr<base::http::Client> Client() const { return base::http::NewClient({.caFile = CaFile()}); }

  void Serve(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(reply);
  }
  // Shorthand for a plain 200 reply with this body.
  void Serve(const std::string& path, std::string body) { Serve(path, Reply{200, std::move(body), ""}); }
  // Serves an empty body with a Location header and the given status, 302 by default.
  void Redirect(const std::string& path, std::string location, int status = 302) {
    Serve(path, Reply{status, "", std::move(location)});
  }
  // operator[] inserts 0 for a path that was never requested, so the result is always defined.
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[path];
  }

 private:
  std::shared_ptr<base::TempDir> dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace corvellan::updates::testing
