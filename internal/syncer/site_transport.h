// The transport of the site client: the one request routine every exchange with the library site goes
// through, and its JSON wrapper. Only the site client's own files (pairing, uploads, names, podcasts, the
// release notice) and their tests use it; everything else talks to SiteRemote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/syncer/site.h"
#include "internal/syncer/site_internal.h"

namespace corvellan::syncer {

// A request body: bytes in memory, or a byte range of a file that is streamed and never read whole.
struct SiteBody {
  std::string bytes;
  std::optional<base::http::Request::FileRange> file;

  int64_t size() const { return file ? file->length : static_cast<int64_t>(bytes.size()); }
};

using SiteHeaders = std::map<std::string, std::string>;
// Fills a value from a decoded reply, following the JSON reading rules; its error counts as an undecodable
// reply.
using SiteDecoder = std::function<Error(const base::json::Value&)>;

// The diagnostics operation of a request path.
std::string_view siteOperation(std::string_view path);

// One exchange with the site.
struct siteRequest {
  // The site address, normalized (normalizeSiteAddress); anything else is refused before the network.
  std::string endpoint;
  std::string method = "GET";
  // Everything after the address, query included, already escaped.
  std::string path;
  // The body, or none.
  const SiteBody* body = nullptr;
  // A negative length declares none; otherwise it must be the body's length.
  int64_t contentLength = -1;
  // Sends the stored session's token; the site's refusal of that token forgets the session.
  bool authenticated = false;
  SiteHeaders headers = {};
};

// The site address in the form every exchange uses (scheme "://" host), or why `raw` is not one. Plain HTTP
// only to this computer, and only when `allowLoopback`.
Result<std::string> normalizeSiteAddress(std::string_view raw, bool allowLoopback);

// ASCII letters folded to lower case, as URL schemes and media types compare.
std::string asciiLower(std::string_view s);

// A view of one site client: its HTTP client, session and diagnostics log. Cheap to make for each call.
class siteTransport {
 public:
  explicit siteTransport(SiteRemote& site) : site_(&site) {}

  // One exchange; the reply's body when the site answered 200 or 202 with JSON. Every exchange leaves one
  // diagnostics event.
  Result<std::string> Send(const base::Context& ctx, const siteRequest& request);
  // A JSON exchange: `in` (may be null) is the body, the reply is handed to `out` (may be empty). The body,
  // its length and the headers of `request` are set here.
  Error JSON(const base::Context& ctx, siteRequest request, const base::json::Value* in, const SiteDecoder& out);
  // The bearer token of the stored session for `endpoint`, or why there is none.
  Result<std::string> Credentials(const std::string& endpoint);

 private:
  SiteRemote* site_;
};

}  // namespace corvellan::syncer
