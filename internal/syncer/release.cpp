// The release notice: whether the site publishes a newer program. It only informs; nothing is downloaded.
#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/syncer/site.h"
#include "internal/syncer/site_transport.h"
#include "internal/updates/updates.h"

namespace corvellan::syncer {

namespace {
// 256 << 20 is 268435456 bytes, the largest installer size accepted.
constexpr int64_t kMaxInstallerBytes = int64_t{256} << 20;
}

// Reads four fields from the site's latest.json, then demands an installer name of exactly
// "Corvellan-Setup-<version>.exe", 64 lower-case hex digits and a size from 1 to
// kMaxInstallerBytes. A document failing any of these gets one message. Only a version newer than
// `current` fills the notice.
Result<ReleaseNotice> SiteRemote::CheckRelease(const base::Context& ctx, const std::string& current) {
  const std::string address = Endpoint();
  std::string version, installer, sha256;
  int64_t bytes = 0;
  Error err = siteTransport(*this).JSON(ctx, {.endpoint = address, .method = "GET", .path = "/downloads/latest.json"},
                                        nullptr, [&](const base::json::Value& reply) -> Error {
                                          auto obj = base::json::Object::From(reply, "release");
                                          if (!obj.ok()) return obj.error();
                                          if (Error e = obj->Get("version", &version)) return e;
                                          if (Error e = obj->Get("installer", &installer)) return e;
                                          if (Error e = obj->Get("sha256", &sha256)) return e;
                                          return obj->Get("bytes", &bytes);
                                        });
  if (err) return err;
  if (installer != "Corvellan-Setup-" + version + ".exe" || !base::IsLowerHex(sha256, 64) || bytes < 1 ||
      bytes > kMaxInstallerBytes) {
    return Error::New("publicação de atualização inválida");
  }
  ReleaseNotice notice;
  if (updates::Newer(version, current)) {
    notice.available = true;
    notice.version = version;
    // The notice points at the site's download page, not at the installer file.
    notice.url = address + "/download";
  }
  return notice;
}

// Empty version and url are left out, so a notice with no update encodes as {"available":false}.
std::string encodeReleaseNotice(const ReleaseNotice& notice) {
  base::json::Value v = base::json::Value::object();
  v["available"] = notice.available;
  if (!notice.version.empty()) v["version"] = notice.version;
  if (!notice.url.empty()) v["url"] = notice.url;
  return base::json::Encode(v);
}

}  // namespace corvellan::syncer
