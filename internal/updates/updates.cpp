/*
 * Verifies signed release manifests and downloads the package they describe. Fetch reads the
 * envelope through get. Verify decodes the base64 payload, checks its Ed25519 signature before
 * parsing anything, and then checks the manifest's version, date, platform entry, URL, digest and
 * size. Download verifies the envelope again and streams the package through a sink that creates a
 * temporary file only after a 200 reply, limits the length, hashes and reports progress. If the
 * length and SHA-256 match, it renames the file to a name built from the version and platform. get
 * confines every request and every redirect to the configured HTTPS origin. The version parsing,
 * comparison and base64 helpers serve these checks.
 */
#include "internal/updates/updates.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/hex.h"

namespace corvellan::updates {

base::Result<std::array<int64_t, 3>> version(std::string_view text) {
  auto invalid = [] { return base::Error::New("versão inválida"); };
  std::array<int64_t, 3> parts{};
  size_t count = 0, start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Checked before a part is parsed, so a fourth part is refused even when it is well formed.
    if (count == 3) return invalid();
    int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Written back in decimal it must be the same text: no sign, no leading zeros, no spaces.
    if (ec != std::errc() || end != part.data() + part.size() || value < 0 || std::to_string(value) != part) {
      return invalid();
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return invalid();
  return parts;
}

// "1.10.0" is newer than "1.9.0" because the parts compare as numbers (10 > 9). Equal versions are
// not newer, and an invalid version on either side makes the answer false, which keeps a bad
// version from passing.
bool newer(std::string_view candidate, std::string_view current) {
  auto a = version(candidate), b = version(current);
  if (!a.ok() || !b.ok()) return false;
  for (size_t i = 0; i < 3; ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
  }
  return false;
}

namespace {

constexpr const char* kNoKey = "atualizações desativadas: chave pública de distribuição não configurada";
constexpr const char* kBadManifest = "manifesto inválido";
constexpr const char* kBadSignature = "assinatura da atualização inválida";
constexpr const char* kOffOrigin = "a atualização precisa usar o domínio HTTPS aprovado";
constexpr const char* kUnreachable = "não foi possível verificar a conexão com a distribuição";
constexpr const char* kBadPackage = "o pacote não passou na conferência SHA-256";
// Applies only to the client that get creates itself. An injected Client keeps its own timing.
constexpr std::chrono::minutes kClientLimit{5};
// A publishedAt up to five minutes ahead of this machine's clock is still accepted.
constexpr std::chrono::minutes kClockSkew{5};
constexpr int kMaxRequests = 4;  // the first request and at most 3 redirects

// The parts of an address that the origin rule looks at, read by libcurl's own parser.
struct URLParts {
  // Ports stay as the text libcurl reports, so validURL compares them as written.
  std::string scheme, host, port;
  bool user = false, fragment = false;
};

// Owns one libcurl URL handle. curl_url may return null, which parseURL and resolve check before
// any use.
struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  // Returns "" when the part is absent or cannot be read, which makes a missing host compare as
  // empty.
  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(h, which, &text, 0) != CURLUE_OK || text == nullptr) return "";
    std::string out = text;
    curl_free(text);
    return out;
  }
  // Reports only whether libcurl can produce the part, freeing any text it hands back.
  bool has(CURLUPart which) const {
    char* text = nullptr;
    CURLUcode rc = curl_url_get(h, which, &text, 0);
    if (text != nullptr) curl_free(text);
    return rc == CURLUE_OK;
  }
};

base::Error parseError(std::string_view url, CURLUcode rc) {
  return base::Error::New("parse " + base::json::Quote(url) + ": " + curl_url_strerror(rc));
}

base::Result<URLParts> parseURL(std::string_view url) {
  CurlURL u;
  if (u.h == nullptr) return base::Error::New("parse: out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so a non-HTTPS address is refused by
  // validURL's origin rule and not by a parse error.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return parseError(url, rc);
  URLParts p;
  p.scheme = u.part(CURLUPART_SCHEME);
  p.host = u.part(CURLUPART_HOST);
  p.port = u.part(CURLUPART_PORT);
  // A user, a password or login options all count as credentials.
  p.user = u.has(CURLUPART_USER) || u.has(CURLUPART_PASSWORD) || u.has(CURLUPART_OPTIONS);
  p.fragment = u.has(CURLUPART_FRAGMENT);
  return p;
}

// A redirect's target, resolved against the address that answered with it.
base::Result<std::string> resolve(const std::string& base, const std::string& location) {
  CurlURL u;
  if (u.h == nullptr) return base::Error::New("parse: out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Setting a second URL on the same handle resolves it against the first, so a relative Location
  // such as "/p" keeps the answering address's scheme and host.
  if (rc == CURLUE_OK) rc = curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return parseError(location, rc);
  return u.part(CURLUPART_URL);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ed25519 (RFC 8032, no prehash, no context) over exactly `message`.
bool verifyEd25519(const std::string& key, const std::string& signature, const std::string& message) {
  // Ed25519 uses 32-byte public keys and 64-byte signatures. Any other length is refused before
  // OpenSSL is called.
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 is verified one-shot through EVP_DigestVerify, so no digest is named here.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Reads the four members in turn. The first error from Get ends the read.
base::Result<Artifact> readArtifact(const base::json::Value& value) {
  auto object = base::json::Object::From(value, "artifact");
  if (!object.ok()) return object.error();
  Artifact a;
  if (base::Error err = object->Get("url", &a.Url)) return err;
  if (base::Error err = object->Get("sha256", &a.Sha256)) return err;
  if (base::Error err = object->Get("size", &a.Size)) return err;
  if (base::Error err = object->Get("executableSha256", &a.ExecutableSha256)) return err;
  return a;
}

// publishedAt and artifacts are optional here. An absent publishedAt leaves a zero time, which
// Verify refuses. Each artifact is stored under its key, such as "windows/amd64".
base::Result<Manifest> readManifest(std::string_view payload) {
  auto value = base::json::Parse(payload);
  if (!value.ok()) return value.error();
  auto object = base::json::Object::From(*value, "manifest");
  if (!object.ok()) return object.error();
  Manifest m;
  if (base::Error err = object->Get("version", &m.Version)) return err;
  if (const auto* published = object->Find("publishedAt")) {
    if (!published->is_string()) return object->TypeError("publishedAt", "string");
    auto time = base::Time::Parse(published->get<std::string>());
    if (!time.ok()) return time.error();
    m.PublishedAt = *time;
  }
  if (const auto* artifacts = object->Find("artifacts")) {
    if (!artifacts->is_object()) return object->TypeError("artifacts", "object");
    for (auto it = artifacts->begin(); it != artifacts->end(); ++it) {
      auto artifact = readArtifact(it.value());
      if (!artifact.ok()) return artifact.error();
      m.Artifacts[it.key()] = *artifact;
    }
  }
  return m;
}

}  // namespace

base::json::Value envelopeValue(const Envelope& e) {
  base::json::Value v = base::json::Value::object();
  v["payload"] = e.Payload;
  v["signature"] = e.Signature;
  return v;
}

base::Result<std::string> decodeBase64(std::string_view text) {
  auto invalid = [] { return base::Error::New("illegal base64 data"); };
  // Only padded base64 is accepted: the length must be a multiple of 4, and "=" may stand only at
  // the end of the last group.
  if (text.size() % 4 != 0) return invalid();
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // For example, "QQ==" has pad 2. Its two real digits, 16 and 16, give the group 0x410000,
    // which yields the one byte 0x41. An "=" elsewhere reaches digit() and is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padding positions count as zero bits and are not passed through digit().
      int d = j >= 4 - static_cast<size_t>(pad) ? 0 : digit(text[i + j]);
      if (d < 0) return invalid();
      group = (group << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8));
    if (pad < 1) out.push_back(static_cast<char>(group));
  }
  return out;
}

// Always pads. For example, the single byte 0x41 gives the group 0x410000, which is written as
// "QQ==".
std::string encodeBase64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kDigits[(group >> 18) & 63]);
    out.push_back(kDigits[(group >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kDigits[group & 63] : '=');
  }
  return out;
}

// Keeps a running byte count and reports it with the announced total after every chunk. It always
// accepts the whole chunk.
size_t progressWriter::Write(std::string_view chunk) {
  count += static_cast<int64_t>(chunk.size());
  if (fn) fn(count, total);
  return chunk.size();
}

// The configured origin must itself be HTTPS, name a host and carry no credentials. The target
// must be HTTPS on the same host and port text, with no credentials and no fragment. A path is
// free.
base::Error Verifier::validURL(std::string_view url) const {
  auto target = parseURL(url);
  if (!target.ok()) return target.error();
  auto origin = parseURL(Origin);
  if (!origin.ok()) return origin.error();
  bool ok = origin->scheme == "https" && !origin->host.empty() && !origin->user && target->scheme == "https" &&
            target->host == origin->host && target->port == origin->port && !target->user && !target->fragment;
  if (!ok) return base::Error::New(kOffOrigin);
  return base::Error();
}

// Follows redirects by hand so that every hop passes validURL. Only a 200 reply's body reaches the
// sink or the response, and errors from the sink are returned as they are.
base::Result<base::http::Response> Verifier::get(const base::Context& ctx, const std::string& url, size_t maxBody,
                                                 const BodySink* sink) const {
  if (base::Error err = validURL(url)) return err;
  std::shared_ptr<base::http::Client> client = Client ? Client : base::http::NewClient();
  std::string current = url;
  // made counts requests, the first included.
  for (int made = 1;; ++made) {
    base::http::Request request;
    request.url = current;
    request.maxBody = maxBody;
    if (!Client) request.timeout = kClientLimit;
    // Errors of our own sinks come back as they are; everything else of the exchange is the connection's.
    base::Error own;
    long status = 0;
    // Any other reply is judged by its status and headers alone: its body, of any length, is never read.
    std::optional<base::http::Response> headOnly;
    // A non-200 head is kept and the exchange is aborted, so a redirect or error body is never
    // read. The client's error from that abort is ignored further down.
    request.onHeaders = [&](const base::http::Response& head) -> base::Error {
      status = head.status;
      if (status != 200) {
        headOnly = head;
        return base::Error::New("reply body not wanted");
      }
      // For Download, this is where the temporary file is created, so a failed request leaves
      // nothing on disk.
      if (sink != nullptr && sink->open) own = sink->open();
      return own;
    };
    if (sink != nullptr) {
      request.sink = [&](std::string_view chunk) -> base::Error {
        if (status != 200) return base::Error();  // a redirect's or an error page's body
        own = sink->write(chunk);
        return own;
      };
    }
    auto response = client->Do(ctx, request);
    // A sink's own error wins over the connection error the aborted exchange produces.
    if (own) return own;
    if (headOnly) {
      response = std::move(*headOnly);
    } else if (!response.ok()) {
      return base::Error::Replace(kUnreachable, response.error());
    }
    // A redirect without a Location header falls through to the non-200 error below.
    if (isRedirect(response->status)) {
      if (auto location = response->Get("Location")) {
        // On the fourth request, a further redirect is refused. At most three redirects are
        // followed.
        if (made >= kMaxRequests) {
          return base::Error::Replace(kUnreachable, base::Error::New("redirecionamentos demais"));
        }
        auto next = resolve(current, *location);
        if (!next.ok()) return base::Error::Replace(kUnreachable, next.error());
        if (base::Error err = validURL(*next)) return base::Error::Replace(kUnreachable, err);
        current = *next;
        continue;
      }
    }
    if (response->status != 200) {
      return base::Error::New("distribuição respondeu HTTP " + std::to_string(response->status));
    }
    return response;
  }
}

// The body is capped at kMaxEnvelopeBytes. Envelope fields are only read here, not checked, and
// every parse failure becomes kBadManifest.
base::Result<Envelope> Verifier::Fetch(const base::Context& ctx, const std::string& url) const {
  auto response = get(ctx, url, kMaxEnvelopeBytes);
  if (!response.ok()) return response.error();
  auto value = base::json::Parse(response->body);
  if (!value.ok()) return base::Error::Replace(kBadManifest, value.error());
  auto object = base::json::Object::From(*value, "envelope");
  if (!object.ok()) return base::Error::Replace(kBadManifest, object.error());
  Envelope e;
  if (base::Error err = object->Get("payload", &e.Payload)) return base::Error::Replace(kBadManifest, err);
  if (base::Error err = object->Get("signature", &e.Signature)) return base::Error::Replace(kBadManifest, err);
  return e;
}

base::Result<Manifest> Verifier::Verify(const Envelope& envelope, std::string_view current,
                                        std::string_view platform) const {
  // Without a 32-byte key, every envelope is refused before anything is decoded.
  if (PublicKey.size() != 32) return base::Error::New(kNoKey);
  auto payload = decodeBase64(envelope.Payload);
  if (!payload.ok()) return base::Error::Replace(kBadManifest, payload.error());
  // The size limit applies to the decoded payload bytes.
  if (payload->size() > kMaxPayloadBytes) return base::Error::New(kBadManifest);
  // The signature covers the exact bytes as published; nothing of them is read before it holds.
  auto signature = decodeBase64(envelope.Signature);
  if (!signature.ok() || !verifyEd25519(PublicKey, *signature, *payload)) return base::Error::New(kBadSignature);
  auto manifest = readManifest(*payload);
  if (!manifest.ok()) return base::Error::Replace(kBadManifest, manifest.error());
  // Refuses equal and older versions, and also either version being invalid.
  if (!newer(manifest->Version, current)) {
    return base::Error::New("a versão oferecida não é mais recente; downgrade bloqueado");
  }
  // A missing date, or one more than five minutes ahead of TimeSource's clock, is refused.
  if (manifest->PublishedAt.IsZero() || manifest->PublishedAt > TimeSource->NowUTC().Add(kClockSkew)) {
    return base::Error::New("data de publicação inválida");
  }
  auto entry = manifest->Artifacts.find(std::string(platform));
  if (entry == manifest->Artifacts.end()) return base::Error::New("não há pacote para este sistema");
  // The package URL must meet the same origin rule as every request.
  if (base::Error err = validURL(entry->second.Url)) return err;
  // The size must lie between 1 and kMaxPackageSize. Together with the hex digest, this bounds
  // what Download will accept.
  if (!base::IsHex(entry->second.Sha256, 32) || entry->second.Size < 1 || entry->second.Size > kMaxPackageSize) {
    return base::Error::New("integridade ou tamanho do pacote inválido");
  }
  return manifest;
}

// Verifies the envelope again, so a package is never fetched for a manifest that would not pass
// Verify.
base::Result<std::string> Verifier::Download(const base::Context& ctx, const Envelope& envelope,
                                             std::string_view current, std::string_view platform,
                                             const std::string& dir) const {
  auto manifest = Verify(envelope, current, platform);
  if (!manifest.ok()) return manifest.error();
  // A platform must contain exactly one "/" and no "\". This keeps the key, turned into the file
  // name below, from naming another folder.
  if (platform.find('\\') != std::string_view::npos || std::count(platform.begin(), platform.end(), '/') != 1) {
    return base::Error::New("plataforma inválida");
  }
  const Artifact& artifact = manifest->Artifacts.at(std::string(platform));

  // The folder and the temporary file are made once the package's reply is known to be 200, so that a
  // failed request leaves nothing behind.
  std::optional<base::TempFile> temp;
  base::Digest digest(base::Digest::Algorithm::kSha256);
  progressWriter progress{Progress, 0, artifact.Size};
  int64_t copied = 0;
  // For an announced size of 100 with a body of 150, the writes stop at 101 bytes, the reply is
  // aborted, and 101 ≠ 100 gives kBadPackage.
  const int64_t limit = artifact.Size + 1;  // one byte more shows a longer body as a wrong length
  bool tooLong = false;
  BodySink sink;
  sink.open = [&]() -> base::Error {
    if (base::Error err = FS->MkdirAll(dir, 0700)) return err;
    auto file = base::TempFile::Create(dir, ".update-", FS);
    if (!file.ok()) return file.error();
    temp.emplace(std::move(*file));
    return base::Error();
  };
  sink.write = [&](std::string_view chunk) -> base::Error {
    // The chunk is cut to what fits under limit, so the extra byte is still counted before the
    // error stops the transfer.
    if (static_cast<int64_t>(chunk.size()) > limit - copied) {
      chunk = chunk.substr(0, static_cast<size_t>(limit - copied));
      tooLong = true;
    }
    if (base::Error err = temp->Write(chunk)) return err;
    digest.Update(chunk);
    progress.Write(chunk);
    copied += static_cast<int64_t>(chunk.size());
    if (tooLong) return base::Error::New("package longer than announced");
    return base::Error();
  };
  auto response = get(ctx, artifact.Url, 0, &sink);
  // A too-long body ends get with the sink's error. It goes on to the length check here so that it
  // fails as kBadPackage.
  if (!response.ok() && !tooLong) return response.error();
  // No temporary file means the package reply was never 200.
  if (!temp) return base::Error::New(kBadPackage);
  std::string expected = artifact.Sha256;
  // The published digest is compared in lowercase, since FinishHex produces lowercase hex.
  std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::tolower(c); });
  if (copied != artifact.Size || digest.FinishHex() != expected) return base::Error::New(kBadPackage);
  // The data is flushed and the file closed before the rename, so the final name only ever holds a
  // complete, verified package.
  if (base::Error err = temp->Sync()) return err;
  if (base::Error err = temp->file().Close()) return err;

  std::string key(platform);
  std::replace(key.begin(), key.end(), '/', '-');
  const bool windows = platform.rfind("windows/", 0) == 0;
  // For example, version 1.4.0 on "windows/amd64" gives Corvellan-1.4.0-windows-amd64.exe. Other
  // platforms get ".zip".
  const std::string path = base::JoinPath(dir, "Corvellan-" + manifest->Version + "-" + key + (windows ? ".exe" : ".zip"));
  if (base::Error err = temp->RenameOnto(path)) return err;
  return path;
}

}  // namespace corvellan::updates
