/*
 * Wraps OpenSSL's EVP digest and random interfaces. A Digest owns one EVP context through its
 * Impl; Update feeds it, and Finish resets it so the same object can hash again. The hex helpers
 * build a one-shot Digest. An OpenSSL failure is never returned to the caller; it ends the process
 * through Fatal.
 */
#include "internal/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/hex.h"

namespace corvellan::base {

struct Digest::Impl {
  // The context belongs to the Impl, so a moved-over Digest frees the one it replaces.
  ~Impl() {
    if (ctx != nullptr) EVP_MD_CTX_free(ctx);
  }
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
};

namespace {
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "Corvellan: fatal: %s\n", what);
  std::abort();
}
}  // namespace

Digest::Digest(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  // Any algorithm other than kSha256 selects MD5.
  impl_->md = algorithm == Algorithm::kSha256 ? EVP_sha256() : EVP_md5();
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) Fatal("digest init");
}

Digest::~Digest() = default;

Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(std::string_view data) { Update(data.data(), data.size()); }

void Digest::Update(const void* data, size_t size) {
  // An empty update leaves the digest unchanged, so OpenSSL is not called at all.
  if (size == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) Fatal("digest update");
}

std::string Digest::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out, &len) != 1) Fatal("digest final");
  // Re-initialising after the final step lets Update start a new digest on the same context.
  if (EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) Fatal("digest init");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Digest::FinishHex() { return HexEncode(Finish()); }

std::string Sha256Hex(std::string_view data) {
  Digest d(Digest::Algorithm::kSha256);
  d.Update(data);
  return d.FinishHex();
}

std::string Md5Hex(std::string_view data) {
  Digest d(Digest::Algorithm::kMd5);
  d.Update(data);
  return d.FinishHex();
}

std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  // A zero count returns an empty string without calling OpenSSL.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    Fatal("the system's secure random source failed");
  }
  return out;
}

std::string RandomHex(size_t count) { return HexEncode(RandomBytes(count)); }

void Cleanse(std::string* secret) {
  if (secret->empty()) return;
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store; clear
  // then empties the string.
  OPENSSL_cleanse(secret->data(), secret->size());
  secret->clear();
}

}  // namespace corvellan::base
