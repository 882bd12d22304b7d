// The program's one HTTP client: one exchange per call, over libcurl.
//
// It follows no redirects (the caller decides), caps how much of a reply it keeps, takes the smaller of its
// own time limit and the context's deadline, stops when the context ends, uses the proxy settings of the
// environment (never for loopback addresses), keeps TLS verification on, sends no "Expect: 100-continue",
// and refuses header values that would add headers of their own (CR, LF, NUL).
//
// A failed exchange returns an error that keeps what classification needs: the libcurl result code
// (detail "curl"), the system error number (as the error's number), the TLS verification result (detail
// "tls_verify", only when the peer's certificate was refused), the proxy's CONNECT reply status (detail
// "proxy_status"), whether a proxy was in use (detail "proxy" = 1), the OpenSSL reason code found in
// libcurl's text (detail "tls_reason", for example SSL_R_WRONG_VERSION_NUMBER), and a cancelled context or
// a deadline (the context's or the request's own limit) as a tagged cause. A failure to reach the proxy, or
// a tunnel the proxy refused, says "proxyconnect" in its text. A host-name mismatch found by libcurl's own
// check is reported as tls_verify X509_V_ERR_HOSTNAME_MISMATCH. The text reads "METHOD address: what
// happened", the address without credentials, query or fragment; beneath it lies the system error, the
// context's reason, or else an error tagged kHttp. Errors of onHeaders, sink or the body file come back as
// they are. Header names must be tokens, and Content-Type among `headers` is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace corvellan::base::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  // Extra headers. Content-Type is not given here: it comes from `contentType`.
  std::vector<Header> headers;
  // The content type of the body; the client always sets this header itself when a body is sent.
  std::string contentType;
  // The body, from memory...
  std::string body;
  // ...or from a range of a file, streamed without reading the whole file.
  struct FileRange {
    std::string path;
    int64_t offset = 0;
    int64_t length = 0;
  };
  std::optional<FileRange> bodyFile;
  // The client's own limit for the whole exchange (reading the body included); zero means none beyond the
  // context's deadline.
  std::chrono::milliseconds timeout{0};
  // How many bytes of the reply body are kept. A longer reply sets Response::bodyTooLarge and keeps the
  // first `maxBody` bytes; the exchange still counts as completed.
  size_t maxBody = 1 << 20;
  // When set, called once with the status and headers before any body byte; its error ends the exchange.
  std::function<Error(const Response&)> onHeaders;
  // When set, the body goes here instead of Response::body (maxBody does not apply); its error ends the
  // exchange and is returned.
  std::function<Error(std::string_view chunk)> sink;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final reply, in order
  std::string body;
  bool bodyTooLarge = false;

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> Get(std::string_view name) const;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> Do(const Context& ctx, const Request& request) = 0;
};

struct ClientOptions {
  // A CA bundle to trust instead of the system's (tests); empty for the system's.
  std::string caFile;
};

std::shared_ptr<Client> NewClient(ClientOptions options = {});

// True when the header value may be sent as it is (no CR, LF or NUL).
bool SafeHeaderValue(std::string_view value);

// The proxy the client uses for that address, from the environment ("https_proxy" or "http_proxy" by the
// address's scheme, then the upper-case names; "no_proxy"/"NO_PROXY" lists hosts, domains, IP addresses,
// CIDR blocks or "*" to reach directly); empty for a direct connection, always for loopback addresses.
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace corvellan::base::http
