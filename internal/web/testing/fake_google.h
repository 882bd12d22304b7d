// A fake of Google's OAuth token endpoint for tests, served over plain HTTP on 127.0.0.1. It is written from
// what the sign-in sends: a form POST to "/token" whose body must be, byte for byte, the form of the expected
// values, and whose code verifier must hash to the challenge the consent address carried. It answers a good
// request with a token reply, or with what the test asks for instead (another status, a body that is no
// JSON, a body over the reply limit, a reply held back until released). Test support only.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"

namespace corvellan::web::fakegoogle {

// What the endpoint expects of a token request.
struct Expected {
  std::string code;
  std::string clientID;
  std::string clientSecret;
  std::string redirectURI;
  // The code challenge taken from the consent address.
  std::string challenge;
};

// One request as received, with the fake's verdict on it.
struct Received {
  std::string contentType;
  std::string body;
  bool bodyMatched = false;      // the form was exactly the expected one
  bool verifierMatched = false;  // the verifier hashes to the challenge
};

class FakeTokenEndpoint {
 public:
  enum class Mode {
    kTokens,   // a valid request gets a token reply (see SetReply); an invalid one gets 400 invalid_grant
    kStatus,   // every request gets `status` with a JSON error body
    kNotJSON,  // 200 with an HTML page
    kTooLarge, // 200 with a JSON token reply padded past the 65536-byte limit before it closes
    kStall,    // the reply is held back until Release() or the fake's end
  };

  FakeTokenEndpoint() {
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      std::fprintf(stderr, "fake token endpoint: cannot listen on 127.0.0.1\n");
      std::abort();
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeTokenEndpoint() {
    Release();
    server_.stop();
    thread_.join();
  }
  FakeTokenEndpoint(const FakeTokenEndpoint&) = delete;
  FakeTokenEndpoint& operator=(const FakeTokenEndpoint&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

  void Expect(Expected expected) {
    std::lock_guard lock(mu_);
    expected_ = std::move(expected);
  }
  void SetMode(Mode mode, int status = 500) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    status_ = status;
  }
  // The JSON body of a token reply to a valid request.
  void SetReply(std::string body) {
    std::lock_guard lock(mu_);
    reply_ = std::move(body);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` requests have arrived (for stalls).
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // The form Google expects, built here on its own so that the program's encoder is checked, not copied.
  static std::string ExpectedForm(const Expected& e, const std::string& verifier) {
    return "client_id=" + escape(e.clientID) + "&client_secret=" + escape(e.clientSecret) + "&code=" +
           escape(e.code) + "&code_verifier=" + escape(verifier) +
           "&grant_type=authorization_code&redirect_uri=" + escape(e.redirectURI);
  }
  // The S256 challenge of a verifier, through OpenSSL's Base64 and then the URL-safe alphabet.
  static std::string Challenge(const std::string& verifier) {
    base::Digest d(base::Digest::Algorithm::kSha256);
    d.Update(verifier);
    const std::string digest = d.Finish();
    unsigned char out[64] = {};
    const int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(digest.data()),
                                  static_cast<int>(digest.size()));
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    return text;
  }

 private:
  static std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  // The value of code_verifier in a form body, undecoded (verifiers are unreserved characters only).
  static std::string verifierOf(const std::string& body) {
    const std::string key = "code_verifier=";
    size_t at = body.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return body.substr(at, body.find('&', at) - at);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    Received got;
    got.contentType = req.get_header_value("Content-Type");
    got.body = req.body;
    const std::string verifier = verifierOf(req.body);
    got.verifierMatched = !verifier.empty() && Challenge(verifier) == expected_.challenge;
    got.bodyMatched = req.body == ExpectedForm(expected_, verifier);
    const bool valid = got.verifierMatched && got.bodyMatched && got.contentType == "application/x-www-form-urlencoded";
    received_.push_back(got);
    cv_.notify_all();
    switch (mode_) {
      case Mode::kTokens:
        if (valid) {
          res.set_content(reply_, "application/json");
        } else {
          res.status = 400;
          res.set_content(R"({"error":"invalid_grant"})", "application/json");
        }
        return;
      case Mode::kStatus:
        res.status = status_;
        res.set_content(reply_, "application/json");
        return;
      case Mode::kNotJSON:
        res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
        return;
      case Mode::kTooLarge: {
        std::string body = reply_;
        body.insert(body.size() - 1, R"(,"padding":")" + std::string(70000, 'x') + "\"");
        res.set_content(body, "application/json");
        return;
      }
      case Mode::kStall:
        cv_.wait(lock, [this] { return released_; });
        res.status = 503;
        return;
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Mode mode_ = Mode::kTokens;
  int status_ = 500;
  std::string reply_ =
      R"({"access_token":"ya29.access","expires_in":3599,"refresh_token":"1//refresh","scope":"https://www.googleapis.com/auth/drive.file","token_type":"Bearer"})";
  Expected expected_;
  std::vector<Received> received_;
};

}  // namespace corvellan::web::fakegoogle
