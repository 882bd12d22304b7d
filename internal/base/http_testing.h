// Test servers for the HTTP client and for failure classification: certificates made on the spot, a TLS
// server on 127.0.0.1, and raw TCP servers that misbehave on purpose. Not used by the program itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvellan::base::http_testing {

// A certificate and its private key, in PEM.
struct Cert {
  std::string certPEM;
  std::string keyPEM;
};

struct CertOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  // Validity relative to now, in seconds.
  long notBefore = -3600;
  long notAfter = 86400;
  bool isCA = false;
  // The extended key usage of a leaf certificate.
  std::string extendedKeyUsage = "serverAuth";
};

// Makes a certificate signed by `issuer`, or self-signed when it is null. Aborts on failure.
Cert MakeCert(const CertOptions& options, const Cert* issuer = nullptr);

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int ClosedPort();

// A TLS server on 127.0.0.1 that answers every request with `reply` (a whole HTTP response).
class TlsServer {
 public:
  explicit TlsServer(const Cert& cert,
                     std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  int port() const { return port_; }

 private:
  void Serve();
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
  std::thread thread_;
};

// A plain TCP server on 127.0.0.1 that does one fixed thing with every connection.
class RawServer {
 public:
  enum class Mode {
    kSilent,  // accepts and holds the connection open without reading or answering
    kReset,   // reads the first bytes the client sends, then resets the connection (SO_LINGER 0)
    kClose,   // reads the request, then closes without answering
    kReply,   // reads the request head, writes `reply`, closes
  };
  explicit RawServer(Mode mode, std::string reply = "");
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  // What the clients sent so far (request heads for kReply and kClose, first bytes for kReset).
  std::vector<std::string> Received() const;

 private:
  void Serve();
  Mode mode_;
  std::string reply_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::vector<int> held_;
  std::thread thread_;
};

// Sets an environment variable for the life of the object and restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // null unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Clears every proxy variable for the life of the object, so that a developer's settings do not leak in.
class NoProxyEnv {
 public:
  NoProxyEnv();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace corvellan::base::http_testing
