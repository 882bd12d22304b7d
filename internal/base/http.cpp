#include "internal/base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/files.h"

namespace corvellan::base::http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters: what a method or a header name may consist of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }

  std::string Part(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
    std::string out = value;
    curl_free(value);
    return out;
  }
};

// The parts of an address that the proxy choice and the error texts need.
struct Target {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // explicit or the scheme's default
  std::string shown;  // scheme://host[:port]/path, without credentials, query or fragment
};

Result<Target> ParseTarget(const std::string& url) {
  CurlUrl parsed;
  if (parsed.handle == nullptr) return Error::New("http: out of memory");
  if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error::New("http: invalid address");
  }
  Target target;
  target.scheme = Lower(parsed.Part(CURLUPART_SCHEME));
  if (target.scheme != "http" && target.scheme != "https") {
    return Error::New("http: unsupported address scheme");
  }
  target.host = Lower(parsed.Part(CURLUPART_HOST));
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  auto zone = target.host.find('%');
  if (zone != std::string::npos) target.host.resize(zone);
  target.port = parsed.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string explicitPort = parsed.Part(CURLUPART_PORT);
  std::string host = parsed.Part(CURLUPART_HOST);
  target.shown = target.scheme + "://" + host + (explicitPort.empty() ? "" : ":" + explicitPort) +
                 parsed.Part(CURLUPART_PATH);
  return target;
}

// An IP address in network order: 4 bytes for IPv4, 16 for IPv6 (IPv4-mapped addresses become IPv4).
std::optional<std::string> ParseIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  auto ip = ParseIP(host);
  if (!ip) return false;
  if (ip->size() == 4) return static_cast<unsigned char>((*ip)[0]) == 127;
  return *ip == std::string(15, '\0') + '\1';
}

bool InPrefix(const std::string& ip, const std::string& net, int bits) {
  if (ip.size() != net.size() || bits < 0 || bits > static_cast<int>(ip.size()) * 8) return false;
  int whole = bits / 8;
  if (std::memcmp(ip.data(), net.data(), static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (static_cast<unsigned char>(ip[whole]) & mask) == (static_cast<unsigned char>(net[whole]) & mask);
}

// One entry of no_proxy: "*", a CIDR block, an IP address, or a domain that matches itself and its
// subdomains (a leading "." or "*." changes nothing), each optionally with ":port".
bool NoProxyEntryMatches(std::string entry, const Target& target) {
  if (entry == "*") return true;
  auto slash = entry.find('/');
  if (slash != std::string::npos) {
    auto net = ParseIP(std::string_view(entry).substr(0, slash));
    auto ip = ParseIP(target.host);
    if (!net || !ip) return false;
    int bits = std::atoi(entry.c_str() + slash + 1);
    if (net->size() == 4 && entry.find(':') != std::string::npos) bits -= 96;  // written as ::ffff:a.b.c.d/n
    return InPrefix(*ip, *net, bits);
  }
  std::string port;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    port = entry.substr(colon + 1);
    entry.resize(colon);
  }
  if (!port.empty() && port != target.port) return false;
  auto entryIP = ParseIP(entry);
  if (entryIP) return entryIP == ParseIP(target.host);
  if (entry.starts_with("*.")) entry.erase(0, 2);
  while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (entry.empty()) return false;
  if (target.host == entry) return true;
  return target.host.size() > entry.size() && target.host.ends_with(entry) &&
         target.host[target.host.size() - entry.size() - 1] == '.';
}

std::string Env(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (value == nullptr || *value == '\0') value = std::getenv(upper);
  return value != nullptr ? value : "";
}

std::string ProxyFor(const Target& target) {
  if (IsLoopback(target.host)) return "";
  std::string proxy = target.scheme == "https" ? Env("https_proxy", "HTTPS_PROXY") : Env("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) return "";
  std::string noProxy = Env("no_proxy", "NO_PROXY");
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = Lower(Trim(std::string_view(noProxy).substr(start, end - start)));
    if (!entry.empty() && NoProxyEntryMatches(entry, target)) return "";
    start = end + 1;
  }
  return proxy;
}

// The OpenSSL reason code of the first "error:XXXXXXXX:" in libcurl's text, 0 when there is none.
long OpenSslReason(std::string_view text) {
  auto pos = text.find("error:");
  if (pos == std::string_view::npos || pos + 14 > text.size() || text[pos + 14] != ':') return 0;
  std::string hex(text.substr(pos + 6, 8));
  char* end = nullptr;
  unsigned long code = std::strtoul(hex.c_str(), &end, 16);
  if (end != hex.c_str() + hex.size()) return 0;
  return ERR_GET_REASON(code);
}

// Everything one exchange shares with libcurl's callbacks.
struct Exchange {
  const Context* ctx = nullptr;
  const Request* request = nullptr;
  CURL* easy = nullptr;
  Response response;
  bool finalHeaders = false;  // the header block of the final reply has ended
  Error callbackError;        // from onHeaders, the sink or the body file
  // Body file streaming.
  File bodyFile;
  int64_t bodySent = 0;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t total = size * count;
  if (ex->finalHeaders) return total;  // trailers are not headers of the reply
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply came before, or this is the first.
    ex->response.headers.clear();
    return total;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return total;  // the end of an interim reply
    ex->finalHeaders = true;
    ex->response.status = status;
    if (ex->request->onHeaders) {
      if (Error err = ex->request->onHeaders(ex->response)) {
        ex->callbackError = err;
        return 0;
      }
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->response.headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& value = ex->response.headers.back().value;
    value += ' ';
    value += Trim(line);
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  ex->response.headers.push_back({std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  return total;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t total = size * count;
  std::string_view chunk(data, total);
  if (ex->request->sink) {
    if (Error err = ex->request->sink(chunk)) {
      ex->callbackError = err;
      return 0;
    }
    return total;
  }
  size_t room = ex->request->maxBody - std::min(ex->request->maxBody, ex->response.body.size());
  if (chunk.size() > room) {
    // Keep what fits and stop reading: the rest would only be thrown away.
    ex->response.body.append(chunk.substr(0, room));
    ex->response.bodyTooLarge = true;
    return 0;
  }
  ex->response.body.append(chunk);
  return total;
}

size_t OnReadFile(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const auto& range = *ex->request->bodyFile;
  auto left = static_cast<size_t>(range.length - ex->bodySent);
  size_t want = std::min(size * count, left);
  if (want == 0) return 0;
  auto n = ex->bodyFile.ReadAt(buffer, want, range.offset + ex->bodySent);
  if (!n.ok()) {
    ex->callbackError = Error::Wrap("http: read body", n.error());
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) {
    ex->callbackError = Error::New("http: read body " + range.path + ": file ended before its range");
    return CURL_READFUNC_ABORT;
  }
  ex->bodySent += static_cast<int64_t>(*n);
  return *n;
}

int OnSeekFile(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > ex->request->bodyFile->length) return CURL_SEEKFUNC_FAIL;
  ex->bodySent = offset;
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lets a cancelling thread interrupt the wait for network activity, and only while the wait can happen.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

bool UntrustedVerify(long v) {
  return v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         v == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || v == X509_V_ERR_CERT_UNTRUSTED;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

  Result<Response> Do(const Context& ctx, const Request& request) override;

 private:
  ClientOptions options_;
};

Result<Response> CurlClient::Do(const Context& ctx, const Request& request) {
  auto target = ParseTarget(request.url);
  if (!target.ok()) return target.error();
  const std::string what = request.method + " " + target->shown;
  auto fail = [&](const std::string& text, Error cause) { return Error::Replace(what + ": " + text, std::move(cause)); };

  if (!IsToken(request.method)) return Error::New("http: invalid method");
  if (!SafeHeaderValue(request.contentType)) return Error::New(what + ": invalid Content-Type value");
  for (const auto& header : request.headers) {
    if (!IsToken(header.name)) return Error::New(what + ": invalid header name");
    if (EqualFold(header.name, "Content-Type")) return Error::New(what + ": Content-Type is set by the client");
    if (!SafeHeaderValue(header.value)) return Error::New(what + ": invalid value of header " + header.name);
  }
  if (Error err = ctx.Err()) return fail(err.Message(), err);

  // The smaller of the request's own limit and what is left of the context's deadline.
  std::optional<std::chrono::milliseconds> limit;
  bool limitFromContext = false;
  if (request.timeout > std::chrono::milliseconds::zero()) limit = request.timeout;
  if (auto remaining = ctx.Remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining);
    if (ms <= std::chrono::milliseconds::zero()) {
      Error err = Error::DeadlineExceeded();
      return fail(err.Message(), err);
    }
    if (!limit || ms < *limit) {
      limit = ms;
      limitFromContext = true;
    }
  }

  Exchange ex;
  ex.ctx = &ctx;
  ex.request = &request;
  const bool head = request.method == "HEAD";
  const bool hasBody = !head && (request.bodyFile.has_value() || !request.body.empty() ||
                                  !request.contentType.empty() || request.method == "POST" ||
                                  request.method == "PUT" || request.method == "PATCH");
  if (request.bodyFile) {
    const auto& range = *request.bodyFile;
    if (range.offset < 0 || range.length < 0) return Error::New(what + ": invalid body range");
    auto file = File::Open(range.path, O_RDONLY | O_CLOEXEC);
    if (!file.ok()) return Error::Wrap("http: open body", file.error());
    auto info = file->Stat();
    if (!info.ok()) return Error::Wrap("http: open body", info.error());
    if (info->size < range.offset || info->size - range.offset < range.length) {
      return Error::New("http: read body " + range.path + ": file ended before its range");
    }
    ex.bodyFile = std::move(*file);
  }

  const std::string proxy = ProxyFor(*target);
  char errbuf[CURL_ERROR_SIZE] = {};

  // Expect is emptied so that libcurl never waits for "100 Continue" before a body; the content type is
  // always ours (libcurl would otherwise announce a form for every POST).
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  // curl_slist_append returns the head it was given, or null (leaving the list as it was) on failure.
  auto add = [&](const std::string& line) { return curl_slist_append(headers.get(), line.c_str()) != nullptr; };
  bool added = headers != nullptr;
  if (hasBody) {
    added = added && add(request.contentType.empty() ? "Content-Type:" : "Content-Type: " + request.contentType);
  }
  for (const auto& header : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    added = added && add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!added) return Error::New("http: out of memory");

  // Declared last so that the handles go first: they may still refer to the buffer and the header list.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error::New("http: out of memory");
  CURL* h = easy.get();
  ex.easy = h;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // The proxy is chosen here rather than by libcurl, so that loopback addresses never go through one and
  // the error can say whether one was in the way. An empty no-proxy list keeps libcurl from applying the
  // environment's list a second time.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));

  if (head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (request.bodyFile) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyFile->length));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnReadFile);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeekFile);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // The multi interface lets a cancellation wake the wait at once instead of at the next progress call.
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return Error::New("http: out of memory");
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  auto registration = ctx.OnCancel([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  CURLcode code = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      finished = true;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
    }
    if (ctx.Done()) break;
    curl_multi_poll(multi.get(), nullptr, 0, 500, nullptr);
  }
  registration.reset();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), h);

  if (!finished || code == CURLE_ABORTED_BY_CALLBACK) {
    if (ex.callbackError) return ex.callbackError;
    Error err = ctx.Err();
    if (err.ok()) err = Error::Canceled();
    return fail(err.Message(), err);
  }
  if (ex.callbackError) return ex.callbackError;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.response.bodyTooLarge)) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return std::move(ex.response);
  }

  long osErrno = 0;
  long connectCode = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  const bool proxied = !proxy.empty();
  // Failing to reach the proxy or having the tunnel refused are proxy failures; the word "proxyconnect"
  // says so in the text, as the callers' classification expects.
  const bool proxyFailure =
      proxied && (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY ||
                  (connectCode != 0 && (connectCode < 200 || connectCode > 299)));
  if (proxyFailure) text = "proxyconnect: " + text;

  Error cause;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (limitFromContext) {
      // libcurl's clock may stop the transfer a moment before the context's deadline counts as passed;
      // wait for it, so that callers asking the context see the deadline and not a transport failure.
      if (auto deadline = ctx.Deadline(); deadline && *deadline - Context::Clock::now() < std::chrono::seconds(1)) {
        std::this_thread::sleep_until(*deadline);
      }
    }
    Error ctxErr = ctx.Err();
    cause = ctxErr.Has(Tag::kDeadlineExceeded) ? ctxErr : Error::DeadlineExceeded();
  } else if (osErrno != 0 && osErrno != EINPROGRESS && osErrno != EAGAIN) {
    cause = Error::Sys(static_cast<int>(osErrno));
  } else {
    cause = Error::Tagged(Tag::kHttp, curl_easy_strerror(code));
  }
  Error err = fail(text, cause).WithDetail("curl", static_cast<long>(code));
  if (proxied) err = err.WithDetail("proxy", 1);
  if (connectCode != 0) err = err.WithDetail("proxy_status", connectCode);
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    // The verification result means something only for this code; otherwise it keeps a stale default.
    long verify = X509_V_OK;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
    const std::string lower = Lower(text);
    if (!UntrustedVerify(verify) && (lower.find("subject name") != std::string::npos ||
                                     lower.find("target host name") != std::string::npos)) {
      // libcurl checks the host name itself after OpenSSL accepted the chain.
      verify = X509_V_ERR_HOSTNAME_MISMATCH;
    }
    err = err.WithDetail("tls_verify", verify);
  }
  if (long reason = OpenSslReason(text); reason != 0) err = err.WithDetail("tls_reason", reason);
  return err;
}

}  // namespace

std::optional<std::string> Response::Get(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualFold(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::shared_ptr<Client> NewClient(ClientOptions options) { return std::make_shared<CurlClient>(std::move(options)); }

bool SafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string ProxyFromEnvironment(std::string_view url) {
  auto target = ParseTarget(std::string(url));
  if (!target.ok()) return "";
  return ProxyFor(*target);
}

}  // namespace corvellan::base::http
