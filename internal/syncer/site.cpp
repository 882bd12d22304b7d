// The site client's core: address and destination texts, and the transport: the one request routine with its
// JSON wrapper.
#include "internal/syncer/site.h"

#include <cstring>
#include <utility>

#include "internal/diagnostics/log.h"
#include "internal/syncer/site_transport.h"
#include "internal/syncer/tags.h"

namespace corvellan::syncer {

namespace json = base::json;
namespace http = base::http;

namespace {

// User-facing messages; normalizeSiteAddress, splitSiteDestination and Destination return these in
// place of the detailed parse errors.
constexpr std::string_view kMsgAddress = "informe o endereço HTTPS da biblioteca, sem caminho ou parâmetros";
constexpr std::string_view kMsgNeedsHTTPS = "a biblioteca precisa usar HTTPS";
constexpr std::string_view kMsgFolder = "nome de pasta inválido";
constexpr std::string_view kMsgDestination = "destino do site inválido";
constexpr std::string_view kMsgSiteFolder = "pasta do site inválida";
Error fail(std::string_view message) { return Error::New(std::string(message)); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// strchr finds the terminating NUL too; a NUL byte is never a member of a character set here.
bool inSet(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }
// Callers check isHexDigit first; for example 'b' gives 11 and 'F' gives 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Characters a registered host name may carry besides letters, digits and non-ASCII bytes.
bool hostChar(char c) {
  // Bytes from 0x80 up pass unchecked, so UTF-8 host names are accepted; ':' is not in the set.
  return isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
         inSet(c, "-._~!$&'()*+,;=");
}

// Decodes each %XX escape; for example "/a%2Fb" becomes "/a/b", so the decoded path can hold
// slashes the raw one did not.
Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must lie inside s; a trailing "%" or "%4" fails.
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return fail("invalid URL escape");
    // For example "%C3" gives 12*16+3 = 195.
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// host keeps the whole authority text, port included, while hostname drops it. Bracketed,
// "[::1]:8443" gives hostname "::1" and port "8443". Unbracketed, the last colon starts the port,
// so "a:b:c" leaves name "a:b", which fails on ':'.
Error parseHost(std::string_view host, siteURL* u) {
  u->host = std::string(host);
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("invalid host");
    std::string_view inside = host.substr(1, close - 1);
    if (inside.empty()) return fail("invalid host");
    for (char c : inside) {
      if (!isHexDigit(c) && c != ':' && c != '.') return fail("invalid host");
    }
    u->hostname = std::string(inside);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only ":port" may follow.
      if (rest.front() != ':') return fail("invalid host");
      port = rest.substr(1);
      if (port.empty()) return fail("invalid port");
    }
  } else {
    size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return fail("invalid port");
    }
    for (char c : name) {
      if (!hostChar(c)) return fail("invalid host");
    }
    u->hostname = std::string(name);
  }
  // The port must be digits; its numeric range is not checked here.
  for (char c : port) {
    if (!isDigit(c)) return fail("invalid port");
  }
  return {};
}

}  // namespace

Result<siteURL> parseSiteURL(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return fail("invalid control character in URL");
  }
  siteURL u;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    s = s.substr(0, hash);
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", ending at the first ":".
  if (!s.empty() && s.front() == ':') return fail("missing protocol scheme");
  // The loop stops at the first byte that cannot belong to a scheme; without a ':' before it the
  // scheme stays empty and s is untouched, so "h/x:y" is all path.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') {
      u.scheme = asciiLower(s.substr(0, i));
      s = s.substr(i + 1);
      break;
    }
    bool ok = isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) break;
  }
  if (size_t question = s.find('?'); question != std::string_view::npos) {
    u.hasQuery = true;
    s = s.substr(0, question);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    // An authority without a following slash leaves an empty path.
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    u.hasAuthority = true;
    // rfind drops everything up to the last '@'; only hasUser records it, and both callers refuse
    // it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      authority = authority.substr(at + 1);
    }
    if (Error err = parseHost(authority, &u)) return err;
  }
  // rawPath keeps the escapes, so normalizeSiteAddress's path check sees "/%2F" as more than "/".
  u.rawPath = std::string(s);
  auto path = unescapePath(s);
  if (!path.ok()) return path.error();
  u.path = std::move(*path);
  return u;
}

namespace {

// Percent-encodes a URL path: unreserved characters, "/" and the reserved characters a path may carry
// unescaped stay; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    // Example: a space becomes "%20", and the two UTF-8 bytes of "é" become "%C3%A9".
    if (isAlpha(c) || isDigit(c) || inSet(c, "-_.~/$&+,:;=@")) {
      out += c;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// Without a Diagnostics sink the event is dropped.
void SiteRemote::record(std::string_view operation, std::string_view kind, long status, int64_t durationMs,
                        std::string requestId) {
  if (!Diagnostics) return;
  diagnostics::Event event;
  event.operation = std::string(operation);
  event.kind = std::string(kind);
  event.status = status;
  event.durationMs = durationMs;
  event.requestId = std::move(requestId);
  Diagnostics->Record(std::move(event));
}

// Built once on first use and the same object on every call; removedBySite checks its tag, not its
// text.
const Error& errRemovedBySite() {
  static const Error err = Error::Tagged(
      kRemovedBySite, "o administrador removeu este áudio do site; os originais foram preservados");
  return err;
}

bool removedBySite(const Error& err) { return err.Has(kRemovedBySite); }

Error decodeSiteItem(const json::Value& value, SiteItem* item) {
  auto object = json::Object::From(value, "item");
  if (!object.ok()) return object.error();
  const json::Object& o = *object;
  // All eleven Gets run while the list is built, before the loop looks at any result, so item
  // receives every field that decodes and the first failing field in list order decides the error.
  for (Error err : {o.Get("id", &item->id), o.Get("sha256", &item->sha256), o.Get("size", &item->size),
                    o.Get("folder", &item->folder), o.Get("title", &item->title),
                    o.Get("filename", &item->filename), o.Get("desiredFilename", &item->desiredFilename),
                    o.Get("revision", &item->revision), o.Get("needsFileDate", &item->needsFileDate),
                    o.Get("recordedDate", &item->recordedDate),
                    o.Get("recordedDateSource", &item->recordedDateSource)}) {
    if (err) return err;
  }
  return {};
}

// Accepts 1 to 500 bytes with no backslash, colon, CR, LF or NUL and no empty, "." or ".."
// segment, so "/x", "x/" and "a//b" fail while "Áudios/2024" passes.
bool safeRelative(std::string_view p) {
  if (p.empty() || p.size() > 500) return false;
  // The explicit length 5 takes the NUL byte into the set; a plain literal would end just before
  // it.
  if (p.find_first_of(std::string_view("\\:\r\n\0", 5)) != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view segment = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<SiteDestination> splitSiteDestination(std::string_view destination) {
  if (destination.starts_with("site:")) destination.remove_prefix(5);
  auto u = parseSiteURL(destination);
  if (!u.ok() || u->host.empty() || u->hasUser || u->hasQuery || u->hasFragment) return fail(kMsgDestination);
  std::string_view folder = u->path;
  if (folder.starts_with("/")) folder.remove_prefix(1);
  if (!safeRelative(folder)) return fail(kMsgSiteFolder);
  return SiteDestination{u->scheme + "://" + u->host, std::string(folder)};
}

Result<std::string> normalizeSiteAddress(std::string_view raw, bool allowLoopback) {
  auto u = parseSiteURL(trimSpace(raw));
  if (!u.ok() || !u->hasAuthority || u->host.empty() || u->hasUser || u->hasQuery || u->hasFragment ||
      !(u->rawPath.empty() || u->rawPath == "/")) {
    return fail(kMsgAddress);
  }
  // Plain HTTP only to this computer, named exactly as the development option allows; anything in brackets
  // is refused, whatever it holds.
  const bool loopback = u->scheme == "http" && (u->hostname == "127.0.0.1" || u->hostname == "localhost") &&
                        !u->host.starts_with("[");
  if (u->scheme != "https" && !(allowLoopback && loopback)) return fail(kMsgNeedsHTTPS);
  return u->scheme + "://" + u->host;
}

// Validation happens before the lock, and an invalid address leaves the endpoint unchanged.
Error SiteRemote::SetEndpoint(std::string_view raw) {
  auto normalized = normalizeSiteAddress(raw, AllowLoopback);
  if (!normalized.ok()) return normalized.error();
  std::lock_guard lock(mu);
  endpoint = std::move(*normalized);
  return {};
}

std::string SiteRemote::Endpoint() {
  std::lock_guard lock(mu);
  return endpoint;
}

Result<std::string> SiteRemote::Destination(std::string_view folder) {
  // Endpoint takes and releases mu before this line; an endpoint never set is empty and fails with
  // kMsgAddress.
  auto normalized = normalizeSiteAddress(Endpoint(), AllowLoopback);
  if (!normalized.ok()) return normalized.error();
  folder = trimSpace(folder);
  // A blank folder falls back to kDefaultSiteFolder.
  if (folder.empty()) folder = kDefaultSiteFolder;
  if (!safeRelative(folder)) return fail(kMsgFolder);
  return "site:" + *normalized + escapePath("/" + std::string(folder));
}

// Holds mu across load and save, so the check against the stored token and the wipe happen as one
// step.
void SiteRemote::wipeRefused(const std::string& authorization) {
  std::lock_guard lock(mu);
  if (!Vault) return;
  auto stored = Vault->Load();
  if (!stored.ok()) return;
  auto session = decodeSiteSession(stored->Token);
  if (!session.ok()) return;
  // A refusal of a token that a newer pairing has already replaced must leave the new session alone.
  if (authorization != "Bearer " + session->siteToken) return;
  // Marks the session invalid in memory before saving empty credentials, so the save's failure is
  // ignored.
  invalidated = true;
  base::Ignore(Vault->Save(Credentials{}),
               "the session is already marked invalid in memory; a stale token is refused again");
}

}  // namespace corvellan::syncer
