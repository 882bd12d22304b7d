// A bare HTTP/1.1 exchange over a loopback socket for tests: the request goes out byte for byte as given
// (any Host, any method, any target), and the reply is read until the server closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvellan::web::testing {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (names compared without regard to case), or "".
  std::string Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (stringsEqualFold(key, name)) return value;
    }
    return "";
  }
  int Count(std::string_view name) const {
    int n = 0;
    for (const auto& header : headers) n += stringsEqualFold(header.first, name) ? 1 : 0;
    return n;
  }
  static bool stringsEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
};

// Connects to 127.0.0.1:port, or returns -1.
inline int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The reply in `data`: its status line, header and the rest as body. Status 0 when it is not a reply.
inline RawReply ParseReply(std::string_view data) {
  RawReply reply;
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos || data.substr(0, 5) != "HTTP/") return reply;
  reply.status = std::stoi(std::string(data.substr(data.find(' ') + 1, 3)));
  size_t line = data.find("\r\n") + 2;
  while (line < end) {
    size_t next = data.find("\r\n", line);
    std::string header(data.substr(line, next - line));
    size_t colon = header.find(':');
    std::string value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(header.substr(0, colon), value);
    line = next + 2;
  }
  reply.body = data.substr(end + 4);
  return reply;
}

// Reads one reply: its header, then as many body bytes as its Content-Length says (none for the reply to a
// HEAD request), or up to the end of the connection without one. Status 0 when nothing parseable came.
inline RawReply ReadReply(int fd, bool head = false) {
  std::string data;
  char buf[65536];
  size_t want = std::string::npos;  // the whole length, once the header is known
  for (;;) {
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      std::string header = data.substr(0, end);
      for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = header.find("\r\ncontent-length:");
      if (head) {
        want = end + 4;
      } else if (at != std::string::npos) {
        want = end + 4 + std::stoul(header.substr(at + 17));
      }
    }
    if (want != std::string::npos && data.size() >= want) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return ParseReply(data);
}

// Sends `request` (the whole text, header and body) on a new connection and reads one reply.
inline RawReply Exchange(int port, std::string_view request) {
  int fd = Dial(port);
  if (fd < 0) return {};
  RawReply reply;
  if (SendAll(fd, request)) reply = ReadReply(fd, request.starts_with("HEAD "));
  ::close(fd);
  return reply;
}

// One client connection that may carry several requests: what arrives past one reply is kept for the next.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(Dial(port)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view data) { return SendAll(fd_, data); }

  // Reads one reply, waiting at most `waitMs` for each read; status 0 when none came whole.
  RawReply Read(bool head = false, int waitMs = 10000) {
    size_t end = std::string::npos;
    size_t want = std::string::npos;  // the whole reply's length, once its header is in
    for (;;) {
      if (end == std::string::npos) {
        end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
          want = end + 4;
          std::string header = pending_.substr(0, end);
          for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          size_t at = header.find("\r\ncontent-length:");
          if (!head && at != std::string::npos) want += std::stoul(header.substr(at + 17));
        }
      }
      if (want != std::string::npos && pending_.size() >= want) {
        RawReply reply = ParseReply(std::string_view(pending_).substr(0, want));
        pending_.erase(0, want);
        return reply;
      }
      if (!fill(waitMs)) return RawReply();
    }
  }

  // Whether the server closed the connection (or reset it) within `waitMs`; what it sent before is kept.
  bool ClosedWithin(int waitMs) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, waitMs);
      if (ready <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return true;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool fill(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

}  // namespace corvellan::web::testing
