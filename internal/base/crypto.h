// Digests and random bytes, through OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace corvellan::base {

// A streaming digest over OpenSSL's EVP interface.
class Digest {
 public:
  enum class Algorithm { kSha256, kMd5 };
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void Update(std::string_view data);
  void Update(const void* data, size_t size);
  // The raw digest; the object is reset for reuse afterwards.
  std::string Finish();
  // Lower-case hexadecimal of Finish().
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

// Bytes from the cryptographically secure source. Its failure ends the process: no identifier or key may
// ever come from a weaker source.
std::string RandomBytes(size_t count);
// `count` random bytes as lower-case hexadecimal.
std::string RandomHex(size_t count);

// Overwrites a buffer so a secret does not linger in freed memory.
void Cleanse(std::string* secret);

}  // namespace corvellan::base
