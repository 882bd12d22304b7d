// What the self-update path trusts: versions and their order, the signed release envelope, and the
// verifier that fetches it, checks it and downloads the package it names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace corvellan::updates {

// Reads "MAJOR.MINOR.PATCH": exactly three parts, each a non-negative decimal number written canonically
// (no sign, no leading zeros, nothing around it) that fits a signed 64-bit integer. Anything else is
// "versão inválida".
base::Result<std::array<int64_t, 3>> version(std::string_view text);

// True when `candidate` is strictly greater than `current`; false when either is not a valid version.
bool newer(std::string_view candidate, std::string_view current);
inline bool Newer(std::string_view candidate, std::string_view current) { return newer(candidate, current); }

// The document at the distribution's manifest address: the manifest's exact bytes and their Ed25519
// signature, both in standard Base64.
struct Envelope {
  std::string Payload;
  std::string Signature;
};
base::json::Value envelopeValue(const Envelope& envelope);

struct Artifact {
  std::string Url;
  std::string Sha256;
  int64_t Size = 0;
  std::string ExecutableSha256;  // empty when the release does not name it
};

struct Manifest {
  std::string Version;
  base::Time PublishedAt;
  std::map<std::string, Artifact> Artifacts;  // by platform key, "windows/amd64"
};

inline constexpr int64_t kMaxPackageSize = int64_t{256} << 20;
inline constexpr size_t kMaxEnvelopeBytes = 100000;
inline constexpr size_t kMaxPayloadBytes = 65536;

// Fetches, verifies and downloads releases of one distribution. It holds no changing state: copy it freely
// and use it from any thread.
struct Verifier {
  // "https://" and a host (with its port, if any), no path.
  std::string Origin{};
  // The distribution's Ed25519 public key; anything but exactly 32 bytes disables updates.
  std::string PublicKey{};
  // Absent: each request uses a new client with a limit of 5 minutes.
  std::shared_ptr<base::http::Client> Client{};
  // Called after each chunk of a download is written, with (bytes so far, expected total).
  std::function<void(int64_t, int64_t)> Progress{};
  // What a publication date is checked against, and where a download is written; both outlive the verifier.
  base::Clock* TimeSource = &base::RealClock();
  base::FileSystem* FS = &base::RealFileSystem();

  // Fails unless `url` is an https address on exactly the origin's host and port, without user
  // information or fragment.
  base::Error validURL(std::string_view url) const;
  // What a successful GET does with its body: `open` runs once the final reply is known to be 200, before
  // any body byte; `write` takes the body chunk by chunk. Their errors come back as they are.
  struct BodySink {
    std::function<base::Error()> open;
    std::function<base::Error(std::string_view)> write;
  };
  // A GET of `url` answered 200, following at most 3 redirects that all stay on the origin. Without a
  // sink at most `maxBody` bytes of the body are kept in the response.
  base::Result<base::http::Response> get(const base::Context& ctx, const std::string& url, size_t maxBody,
                                         const BodySink* sink = nullptr) const;
  base::Result<Envelope> Fetch(const base::Context& ctx, const std::string& url) const;
  // Checks the signature over the exact payload bytes before reading anything of the manifest, then the
  // version order, the publication date and the package entry for `platform`.
  base::Result<Manifest> Verify(const Envelope& envelope, std::string_view current, std::string_view platform) const;
  // Verifies, then downloads the package for `platform` into `dir` and returns its final path.
  base::Result<std::string> Download(const base::Context& ctx, const Envelope& envelope, std::string_view current,
                                     std::string_view platform, const std::string& dir) const;
};

// Counts the bytes of a download and reports them; it never fails, so it cannot stop a copy.
struct progressWriter {
  std::function<void(int64_t, int64_t)> fn;
  int64_t count = 0;
  int64_t total = 0;
  size_t Write(std::string_view chunk);
};

// Strict standard Base64 (RFC 4648 alphabet, padded); refuses anything else.
base::Result<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace corvellan::updates
