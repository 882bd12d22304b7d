#include "internal/base/http_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace corvellan::base::http_testing {

namespace {

// Any set-up failure aborts the test program after printing OpenSSL's error queue, so the helpers
// never return a failure.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "http_testing: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// write must return 1 on success; the bytes point into the memory BIO, so they are copied into the
// string before the BIO is freed.
std::string ToPem(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || write(bio) != 1) Die("PEM write");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

// The caller owns the returned key and must free it.
EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) Die("read key");
  return key;
}

// The caller owns the returned certificate and must free it.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) Die("read certificate");
  return cert;
}

// The issuer is set in the context so that extensions such as the subject key identifier can be
// derived; -1 appends the extension at the end.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("certificate extension");
  X509_EXTENSION_free(ext);
}

// A listening socket on 127.0.0.1 with a port the system chose.
int Listen(int* port) {
  // The servers write to clients that may have gone; that must fail the write, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // Built on a zeroed address whose port is 0, so bind lets the system pick a free port, which
  // getsockname then reads back.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) Die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits for a connection or for the stop pipe; -1 when stopping.
int AcceptOrStop(int listenFd, int stopFd) {
  // Polling the stop pipe alongside the listening socket is what lets the destructor wake a thread
  // blocked here.
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    // A signal interrupting poll is retried; any other poll failure is treated like a stop.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The stop pipe is checked first, so stopping wins even while a connection is waiting.
    if (fds[1].revents != 0) return -1;
    if (fds[0].revents != 0) {
      // A failed accept just goes back to polling.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
  }
}

// Limits both reading and writing, so a client that stalls cannot hold the server thread for more
// than that many seconds.
void SetReadTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads until the end of a request head, a closed connection or the read time-out.
std::string ReadHead(const std::function<long(char*, size_t)>& read) {
  // Ends at the blank line that closes the head, after 65536 bytes, or when read returns zero or
  // less; any body bytes read along with the head stay in the result.
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    long n = read(buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

}  // namespace

// Version 2 is X.509 v3 in OpenSSL's zero-based numbering; the 16 random serial bytes get their
// top bit cleared so the serial is a positive integer.
Cert MakeCert(const CertOptions& options, const Cert* issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("key generation");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // notBefore and notAfter are offsets in seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), options.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), options.notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0);

  // With no issuer the certificate signs itself with its own key, which makes it self-signed.
  X509* issuerCert = cert;
  EVP_PKEY* issuerKey = key;
  if (issuer != nullptr) {
    issuerCert = ReadCert(issuer->certPEM);
    issuerKey = ReadKey(issuer->keyPEM);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  // A CA may sign certificates; a leaf gets CA:FALSE, a signing-only key usage and the extended
  // key usage from options.
  if (options.isCA) {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, issuerCert, NID_ext_key_usage, options.extendedKeyUsage);
  }
  AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  // Names are joined as "DNS:a,IP:b"; with no names the certificate has no
  // subject-alternative-name extension.
  std::string alt;
  for (const auto& dns : options.dnsNames) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : options.ipAddresses) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!alt.empty()) AddExtension(cert, issuerCert, NID_subject_alt_name, alt);
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) Die("sign certificate");

  Cert out;
  out.certPEM = ToPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
  out.keyPEM = ToPem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  // The issuer's copies were read here only when an issuer was given, so only then are they freed.
  if (issuer != nullptr) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The port was free a moment ago and now has no listener, so connecting to it is refused.
int ClosedPort() {
  int port = 0;
  int fd = Listen(&port);
  ::close(fd);
  return port;
}

// Keeps the OpenSSL context and the descriptors behind a pointer the server thread shares with the
// destructor.
struct TlsServer::State {
  SSL_CTX* ctx = nullptr;
  std::string reply;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
};

// The certificate and key are freed right after loading, as the SSL_CTX holds its own references
// to them.
TlsServer::TlsServer(const Cert& cert, std::string reply) : state_(std::make_unique<State>()) {
  state_->reply = std::move(reply);
  state_->ctx = SSL_CTX_new(TLS_server_method());
  X509* x = ReadCert(cert.certPEM);
  EVP_PKEY* key = ReadKey(cert.keyPEM);
  if (state_->ctx == nullptr || SSL_CTX_use_certificate(state_->ctx, x) != 1 ||
      SSL_CTX_use_PrivateKey(state_->ctx, key) != 1) {
    Die("TLS server set-up");
  }
  X509_free(x);
  EVP_PKEY_free(key);
  state_->listenFd = Listen(&port_);
  if (::pipe2(state_->stopPipe, O_CLOEXEC) != 0) Die("pipe");
  thread_ = std::thread([this] { Serve(); });
}

// The byte on the stop pipe wakes AcceptOrStop so that Serve returns; the descriptors are closed
// only after the join, so the thread never polls a closed descriptor.
TlsServer::~TlsServer() {
  (void)!::write(state_->stopPipe[1], "x", 1);
  thread_.join();
  ::close(state_->listenFd);
  ::close(state_->stopPipe[0]);
  ::close(state_->stopPipe[1]);
  SSL_CTX_free(state_->ctx);
}

// Serves one connection at a time, start to finish.
void TlsServer::Serve() {
  while (true) {
    int fd = AcceptOrStop(state_->listenFd, state_->stopPipe[0]);
    if (fd < 0) return;
    SetReadTimeout(fd, 5);
    SSL* ssl = SSL_new(state_->ctx);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate ends the handshake with an alert; nothing more to do then.
    if (SSL_accept(ssl) == 1) {
      // The reply is the same whatever the request asked for.
      ReadHead([&](char* buffer, size_t size) { return static_cast<long>(SSL_read(ssl, buffer, static_cast<int>(size))); });
      SSL_write(ssl, state_->reply.data(), static_cast<int>(state_->reply.size()));
      SSL_shutdown(ssl);
    }
    // Clears what a refused handshake left in OpenSSL's error queue, so it cannot show up with a
    // later connection or in Die's output.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }
}

RawServer::RawServer(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
  listenFd_ = Listen(&port_);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) Die("pipe");
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

// Returns a copy taken under the lock, because the server thread may still be appending.
std::vector<std::string> RawServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void RawServer::Serve() {
  while (true) {
    int fd = AcceptOrStop(listenFd_, stopPipe_[0]);
    if (fd < 0) return;
    // A silent server keeps each connection open and unread until the destructor closes it, so the
    // client waits until its own limit or a cancellation.
    if (mode_ == Mode::kSilent) {
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      continue;
    }
    SetReadTimeout(fd, 5);
    std::string got;
    // Reset mode reads a single chunk instead of a whole head.
    if (mode_ == Mode::kReset) {
      char buffer[4096];
      long n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) got.assign(buffer, static_cast<size_t>(n));
    } else {
      got = ReadHead([&](char* buffer, size_t size) { return static_cast<long>(::read(fd, buffer, size)); });
    }
    {
      // Kept before answering, so that a client holding the answer finds its request here.
      std::lock_guard lock(mu_);
      received_.push_back(std::move(got));
    }
    // A zero linger time makes close reset the connection instead of ending it normally; modes
    // other than kReset and kReply close without answering.
    if (mode_ == Mode::kReset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (mode_ == Mode::kReply) {
      (void)!::write(fd, reply_.data(), reply_.size());
    }
    ::close(fd);
  }
}

// Remembers whether the variable was set and to what; a null value unsets it for the scope.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  const char* old = std::getenv(name_.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Puts back the earlier value, or unsets the variable if there was none.
ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Unsets all eight proxy variables; vars_ restores them when NoProxyEnv is destroyed.
NoProxyEnv::NoProxyEnv() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
}

}  // namespace corvellan::base::http_testing
