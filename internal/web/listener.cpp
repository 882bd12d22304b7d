#include "internal/web/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/json.h"
#include "internal/web/platform.h"

namespace corvellan::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// After a refusal, the rest of what the client sends is read and dropped for this long before the socket
// closes: closing on unread data would reset the connection, and the client could lose the reply.
constexpr std::chrono::milliseconds kLinger{2000};
// A full descriptor table is waited out this long before the next accept.
constexpr std::chrono::milliseconds kAcceptPause{100};
// A thread that cannot be had is asked for again after this long.
constexpr std::chrono::milliseconds kThreadPause{100};
// A handler thread with nothing to answer ends after this long.
constexpr std::chrono::milliseconds kIdleWorker{2000};
// Accepts made in a row before other connections get their turn.
constexpr int kAcceptBurst = 64;
// How many times per stall time a reply being written is looked at: a client that stops taking it is let go
// between one and one and a quarter stall times later.
constexpr int kWriteChecks = 4;
// The read buffer's bound: a header that is not whole by then is over the limit anyway.
constexpr size_t kReadBuffer = 32768;

// The reason phrase of a status.
std::string reason(int status) {
  auto phrase = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string_view text(phrase.data(), phrase.size());
  if (text.empty() || text.front() == '<') return "Status";
  return std::string(text);
}

bool safeHeader(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// A request that breaks the protocol, as opposed to a connection that ended or failed.
bool malformed(error_code ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether a request line that the parser refused is well formed but names an HTTP version of another major
// number ("HTTP/2.0"), which is told apart from a malformed line by its own status.
bool otherMajorVersion(std::string_view received) {
  size_t end = received.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view line = received.substr(0, end);
  size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view version = line.substr(space + 1);
  return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]) && version[5] != '1';
}

// Brings a request's target to origin form ("/path?query"); false when it is in no form a server is sent.
// The absolute form ("http://127.0.0.1:43187/api/status") names its own authority, which stands in for the
// Host field, so the Host check judges the address the client really asked for. CONNECT's authority form and
// the asterisk form are left as they are, for routing to refuse.
bool originForm(Request& r) {
  std::string_view target = r.target;
  if (target.starts_with('/') || target == "*" || r.method == "CONNECT") return true;
  size_t colon = target.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = target.substr(0, colon);
  if (!base::json::EqualFold(scheme, "http") && !base::json::EqualFold(scheme, "https")) return false;
  std::string_view rest = target.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // A user name in the authority is never meant for an HTTP server, and could only hide the real host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string path(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  r.headers.Set("Host", std::string(authority));
  r.target = std::move(path);
  r.path = TargetPath(r.target);
  return true;
}

// The refusal of a request's transfer codings, or 0. A body is read in one framing only, a single final
// chunked, which the parser then decodes: another coding would reach the handler still coded (501), and no
// coding at all, chunked twice or chunked before another leave the body's end unknown, so that its bytes
// would be read as the next request (400).
int codingRefusal(const Request& r, bool framedChunked) {
  size_t codings = 0;
  for (const auto& [name, value] : r.headers) {
    if (!base::json::EqualFold(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        if (!base::json::EqualFold(coding, "chunked")) return 501;
        ++codings;
      }
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return codings == 1 && framedChunked ? 0 : 400;
}

}  // namespace

int ConnectionLimit() {
  constexpr long kMost = 1024;
  constexpr long kLeast = 16;
  long descriptors = platform::DescriptorLimit();
  if (descriptors <= 0) return static_cast<int>(kMost);
  long reserve = std::clamp(descriptors / 4, 64L, 1024L);
  return static_cast<int>(std::clamp(descriptors - reserve, kLeast, kMost));
}

class Connection;

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(base::Clock& c, Limits l) : clock(c), limits(l) {
    if (limits.connections <= 0) limits.connections = ConnectionLimit();
    if (limits.answering <= 0) limits.answering = 1;
  }

  base::Clock& clock;  // the shutdown's grace runs on it
  Limits limits;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  int port = 0;
  HandlerFunc handler;
  AdmitFunc admit;

  // Guards what follows; `cv` tells of a change to any of it.
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool stopped = false;
  bool acceptorClosed = false;
  bool writersCut = false;  // by the last shutdown, once its grace was over
  Error failure;
  int open = 0;
  // Handler threads: each answers one request at a time, and at most limits.answering exist. One that has
  // answered waits a little for the next request before it ends, which spares a thread's start to every
  // poll of the page; requests beyond the cap wait here, first come first served.
  struct Worker {
    std::function<void()> job;
    std::condition_variable cv;
  };
  int threads = 0;
  std::vector<Worker*> idle;
  std::deque<std::function<void()>> waiting;
  // Large reply bodies that have been written, to be freed by a handler thread, where they were made: freed
  // on the listener's thread instead, the allocator hands their pages back, and every poll of a long queue
  // pays for faulting them in again (several times the cost of the reply itself).
  std::vector<std::string> retired;

  // Read and written on the listener's own thread only.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  void accept();
  void acceptReady();
  void adopt(int fd);
  void fail(Error err);
  void stopAll();
  void cutWriters();
  void closed(const std::shared_ptr<Connection>& connection);
  void dispatch(std::function<void()> job);
  void retire(std::string body);
  void work(std::function<void()> job);
  bool startThread(const std::function<void()>& job);
};

// One accepted connection, driven from the listener's own thread. Its phases: waiting for a request (idle),
// reading a header, reading a body, answering (a handler runs on a thread of its own), writing the reply,
// and lingering after a refusal.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Listener::State> state, tcp::socket socket)
      : state_(std::move(state)), socket_(std::move(socket)), timer_(state_->io), buffer_(kReadBuffer) {}

  void Start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) peer_ = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    next();
  }

  // The listener is shutting down: a connection that is not being answered closes now; one that is closes
  // after its reply, and its socket stays open meanwhile, since the handler's thread may be writing to it.
  void Stop() {
    stopping_ = true;
    if (phase_ != Phase::kAnswering && phase_ != Phase::kWriting) close();
  }

  // The shutdown's grace is over: a reply still being written is cut off, since a client that does not read
  // would otherwise hold its connection for as long as it likes.
  void Cut() {
    if (phase_ == Phase::kWriting) close();
  }

 private:
  enum class Phase { kIdle, kHeader, kBody, kAnswering, kWriting, kLingering };

  // Gets ready for the next request: its header is due within the header time of the accept, or of its
  // first byte when the connection was kept alive after a reply.
  void next() {
    refused_ = false;
    head_ = false;
    http10_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_->limits.header));
    // The body's limit is set once the header has passed its checks; until then no length is refused here.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (first_ || buffer_.size() > 0) {
      readHeader();
      return;
    }
    phase_ = Phase::kIdle;
    arm(state_->limits.idle);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->readHeader();
    });
  }

  void readHeader() {
    phase_ = Phase::kHeader;
    arm(state_->limits.headerTime);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (closed_) return;
    disarm();
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return refuse(Request(), 431);
      if (malformed(ec)) {
        auto received = buffer_.cdata();
        std::string_view text(static_cast<const char*>(received.data()), received.size());
        return refuse(Request(), otherMajorVersion(text) ? 505 : 400);
      }
      return close();
    }
    const auto& header = parser_->get();
    Request r;
    r.method = std::string(header.method_string());
    r.target = std::string(header.target());
    r.path = TargetPath(r.target);
    r.peer = peer_;
    for (const auto& field : header) r.headers.Add(std::string(field.name_string()), std::string(field.value()));
    head_ = r.method == "HEAD";
    keepAlive_ = parser_->keep_alive();
    http10_ = header.version() < 11;

    // Framing that no Host could make good is refused before the Host check, and without the request: HTTP/1.1
    // needs exactly one Host, no request may carry two, and the target must be in a form a server is sent.
    size_t hosts = r.headers.Count("Host");
    if (hosts > 1 || (hosts == 0 && !http10_) || !originForm(r)) return refuse(Request(), 400);

    if (state_->admit) {
      Response w;
      bool admitted = false;
      try {
        admitted = state_->admit(r, w);
      } catch (const std::exception&) {
        w = Response();
        w.status = 500;
      }
      if (!admitted) {
        if (w.status == 0) w.status = 403;
        keepAlive_ = false;
        refused_ = true;
        return write(std::move(w));
      }
    }
    if (r.headers.Has("Transfer-Encoding")) {
      if (int refusal = codingRefusal(r, parser_->chunked())) return refuse(std::move(r), refusal);
      // HTTP/1.0 knows no transfer codings, so such a message's framing cannot be trusted: it is answered,
      // and nothing after it on the connection is read as a request.
      if (http10_) keepAlive_ = false;
    }
    // A compressed body is never inflated: its size says nothing of what it would become.
    if (r.headers.Has("Content-Encoding")) return refuse(std::move(r), 415);
    if (parser_->content_length() && *parser_->content_length() > state_->limits.body) {
      return refuse(std::move(r), 413);
    }
    if (parser_->is_done()) return answer(std::move(r));

    parser_->body_limit(state_->limits.body);
    request_ = std::move(r);
    if (!http10_ && base::json::EqualFold(request_.headers.Get("Expect"), "100-continue")) {
      phase_ = Phase::kBody;
      arm(state_->limits.bodyStall);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->closed_) return;
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    phase_ = Phase::kBody;
    arm(state_->limits.bodyStall);
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    if (closed_) return;
    disarm();
    if (ec == bhttp::error::body_limit) return refuse(std::move(request_), 413);
    if (ec) {
      if (malformed(ec)) return refuse(std::move(request_), 400);
      return close();
    }
    if (!parser_->is_done()) return readBody();
    request_.body = std::move(parser_->get().body());
    answer(std::move(request_));
  }

  // A request the HTTP layer refuses: the handler still gives the reply its headers, and the connection
  // closes after it, since what is left of the request is not read.
  void refuse(Request r, int status) {
    keepAlive_ = false;
    refused_ = true;
    answer(std::move(r), status);
  }

  // Hands the request to a handler thread. That thread also makes the reply's header and sends what the
  // socket takes at once: the body was just made there and is still in that processor's cache, and the
  // client gets its reply without waiting for the listener's thread to wake. The listener's thread leaves
  // the socket alone while a request is being answered, and writes whatever is left (see Reply).
  void answer(Request r, int refusal = 0) {
    phase_ = Phase::kAnswering;
    std::shared_ptr<Listener::State> state = state_;
    // The listener's thread keeps running while a handler does, even after a shutdown, so that the reply
    // can still be written.
    auto work = asio::make_work_guard(state->io);
    state->dispatch([self = shared_from_this(), state, work, r = std::move(r), refusal]() mutable {
      Response w;
      w.status = refusal;
      try {
        state->handler(r, w);
      } catch (const std::exception&) {
        w = Response();
        w.status = 500;
        w.SetBody("Internal Server Error\n", "text/plain; charset=utf-8");
      }
      // A handler that sets no status answers 200, as with any HTTP server.
      if (w.status == 0) w.status = 200;
      self->prepare(std::move(w));
      size_t sent = self->sendNow();
      asio::post(state->io, [self, sent] { self->Reply(sent); });
      work.reset();
    });
  }

  // The reply's header, and its body, ready to be written.
  void prepare(Response w) {
    if (w.status < 100 || w.status > 999) w.status = 500;
    if (base::json::EqualFold(w.headers.Get("Connection"), "close")) keepAlive_ = false;
    if (stopping_) keepAlive_ = false;
    bool bodiless = head_ || w.status < 200 || w.status == 204 || w.status == 304;
    outHead_ = "HTTP/1.1 " + std::to_string(w.status) + " " + reason(w.status) + "\r\n";
    for (const auto& [name, value] : w.headers) {
      if (base::json::EqualFold(name, "Content-Length") || base::json::EqualFold(name, "Connection") ||
          base::json::EqualFold(name, "Transfer-Encoding") || !safeHeader(name) || !safeHeader(value)) {
        continue;
      }
      outHead_ += name + ": " + value + "\r\n";
    }
    if (w.status >= 200 && w.status != 204 && w.status != 304) {
      outHead_ += "Content-Length: " + std::to_string(w.body.size()) + "\r\n";
    }
    if (!keepAlive_) {
      outHead_ += "Connection: close\r\n";
    } else if (http10_) {
      outHead_ += "Connection: keep-alive\r\n";
    }
    outHead_ += "\r\n";
    outBody_ = bodiless ? std::string() : std::move(w.body);
  }

  // Sends what the socket takes without waiting, header and body in one call; what it sent. A reply sent
  // whole is dropped here, on the thread that made it (see Listener::State::retired).
  size_t sendNow() {
    std::array<iovec, 2> parts{iovec{outHead_.data(), outHead_.size()}, iovec{outBody_.data(), outBody_.size()}};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t n;
    do {
      n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A failure shows again on the listener's thread, which ends the connection.
    if (n <= 0) return 0;
    size_t sent = static_cast<size_t>(n);
    if (sent == outHead_.size() + outBody_.size()) {
      std::string().swap(outHead_);
      std::string().swap(outBody_);
      return 0;
    }
    return sent;
  }

  // The reply of a request, back from its handler thread with `sent` bytes of it already sent.
  void Reply(size_t sent) {
    if (closed_) return;
    send(sent);
  }

  // A reply made on the listener's own thread.
  void write(Response w) {
    prepare(std::move(w));
    send(0);
  }

  // Writes the reply's header and body from byte `sent` on; then the next request, or the end.
  void send(size_t sent) {
    phase_ = Phase::kWriting;
    const size_t total = outHead_.size() + outBody_.size();
    if (sent >= total) return sentAll(error_code());
    written_ = sent;
    watchWrite();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(outHead_), asio::buffer(outBody_)};
    if (sent < outHead_.size()) {
      buffers[0] += sent;
    } else {
      buffers[0] = asio::const_buffer();
      buffers[1] += sent - outHead_.size();
    }
    // As much as the socket takes in each call: Asio's own rule would cut a long reply into 64 KiB writes.
    const size_t rest = total - sent;
    auto more = [this, sent, rest](const error_code& ec, size_t done) {
      written_ = sent + done;
      return ec ? 0 : rest - done;
    };
    asio::async_write(socket_, buffers, more,
                      [self = shared_from_this()](error_code ec, size_t) { self->sentAll(ec); });
  }

  void sentAll(error_code ec) {
    if (closed_) return;
    outHead_.clear();
    state_->retire(std::move(outBody_));
    outBody_.clear();
    if (ec) return close();
    if (stopping_ && settled()) return close();
    if (!keepAlive_ || stopping_) return linger();
    first_ = false;
    next();
  }

  // A reply of which the client takes nothing for the stall time ends its connection: a client that asks for
  // a reply larger than the socket buffers and never reads it would otherwise keep its slot, and the rest of
  // the reply in memory, for good. Only progress is timed, not the whole reply, so a long reply to a slow
  // reader still arrives. Progress is what the client's system has acknowledged, looked at several times per
  // stall time: a finished write says little, since the system wakes the writer only once much of the
  // socket's queue has drained, and on loopback that queue holds megabytes.
  void watchWrite() {
    quietChecks_ = 0;
    seenWritten_ = written_;
    seenTaken_ = taken();
    checkWrite();
  }

  void checkWrite() {
    uint64_t generation = ++generation_;
    timer_.expires_after(state_->limits.bodyStall / kWriteChecks);
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || self->closed_ || generation != self->generation_) return;
      if (self->progressed()) {
        self->quietChecks_ = 0;
      } else if (++self->quietChecks_ >= kWriteChecks) {
        return self->close();
      }
      self->checkWrite();
    });
  }

  // Whether the reply has moved since the last look. Where the system cannot tell what was acknowledged, a
  // finished write is the only sign.
  bool progressed() {
    std::optional<int64_t> taken = this->taken();
    bool moved = taken && seenTaken_ ? *taken > *seenTaken_ : written_ > seenWritten_;
    seenTaken_ = taken;
    seenWritten_ = written_;
    return moved;
  }

  // The bytes of this reply that the client's system has acknowledged; none when the system cannot tell. It
  // only grows while the reply is written, and is below zero while bytes written before it are unacknowledged.
  std::optional<int64_t> taken() {
    std::optional<size_t> queued = platform::Unacknowledged(socket_.native_handle());
    if (!queued) return std::nullopt;
    return static_cast<int64_t>(written_) - static_cast<int64_t>(*queued);
  }

  // Whether the exchange is over on both sides: the request was read whole and not refused, nothing has come
  // after it, and the client's system has the whole reply. The connection is then as good as idle, and a
  // shutdown closes it at once like any idle one; the client may have its reply before this thread gets
  // here, and the shutdown must not wait on it then. Otherwise closing could reset the connection under
  // data one side has yet to read, and it lingers.
  bool settled() {
    if (refused_ || !parser_ || !parser_->is_done() || buffer_.size() > 0) return false;
    error_code ec;
    if (socket_.available(ec) > 0 || ec) return false;
    return platform::Unacknowledged(socket_.native_handle()) == size_t{0};
  }

  // Ends the connection after the last reply: the client may still be sending, and what it sends is read
  // and dropped for a while, so that the reply reaches it instead of a reset.
  void linger() {
    phase_ = Phase::kLingering;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    arm(kLinger);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  // A deadline for the current phase: when it passes, the connection closes.
  void arm(std::chrono::milliseconds after) {
    uint64_t generation = ++generation_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (ec || self->closed_ || generation != self->generation_) return;
      self->close();
    });
  }

  void disarm() {
    ++generation_;
    timer_.cancel();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    disarm();
    error_code ec;
    socket_.close(ec);
    state_->closed(shared_from_this());
  }

  std::shared_ptr<Listener::State> state_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;  // while its body is read
  std::string peer_;
  Phase phase_ = Phase::kIdle;
  bool first_ = true;  // no request answered yet
  bool head_ = false;
  bool http10_ = false;
  bool keepAlive_ = true;
  bool refused_ = false;  // the current request was refused, maybe before all of it was read
  // Set by a shutdown on the listener's thread while a handler thread may be making the reply.
  std::atomic<bool> stopping_{false};
  bool closed_ = false;
  uint64_t generation_ = 0;
  size_t written_ = 0;  // of the reply being written by the listener's thread
  // What the write's watchdog saw at its last look, and how many looks in a row saw no progress.
  size_t seenWritten_ = 0;
  std::optional<int64_t> seenTaken_;
  int quietChecks_ = 0;
  std::string outHead_;
  std::string outBody_;
  std::array<char, 4096> scratch_{};
};

void Listener::State::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->stopping || ec == asio::error::operation_aborted) return;
    if (ec) return self->fail(Error::Sys(ec.value()));
    self->acceptReady();
  });
}

void Listener::State::acceptReady() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      adopt(fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory: the waiting connection stays queued, and the wait keeps this loop
      // from spinning on it.
      acceptPause.expires_after(kAcceptPause);
      acceptPause.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && !self->stopping) self->accept();
      });
      return;
    }
    return fail(Error::Sys(err));
  }
  accept();
}

void Listener::State::adopt(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (open >= limits.connections) {
      ::close(fd);
      return;
    }
    ++open;
  }
  error_code ec;
  tcp::socket socket(io);
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu);
    --open;
    cv.notify_all();
    return;
  }
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket));
  connections.insert(connection);
  connection->Start();
}

void Listener::State::fail(Error err) {
  std::lock_guard<std::mutex> lock(mu);
  if (!failure) failure = Error::Wrap("o servidor do painel parou de aceitar conexões", std::move(err));
  cv.notify_all();
}

void Listener::State::stopAll() {
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  acceptPause.cancel();
  {
    std::lock_guard<std::mutex> lock(mu);
    acceptorClosed = true;
    cv.notify_all();
  }
  // Closing a connection removes it from the set.
  std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
  for (const auto& connection : all) connection->Stop();
}

void Listener::State::cutWriters() {
  std::vector<std::shared_ptr<Connection>> all(connections.begin(), connections.end());
  for (const auto& connection : all) connection->Cut();
  std::lock_guard<std::mutex> lock(mu);
  writersCut = true;
  cv.notify_all();
}

void Listener::State::closed(const std::shared_ptr<Connection>& connection) {
  connections.erase(connection);
  std::lock_guard<std::mutex> lock(mu);
  --open;
  cv.notify_all();
}

void Listener::State::dispatch(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu);
  if (!idle.empty()) {
    Worker* worker = idle.back();
    idle.pop_back();
    worker->job = std::move(job);
    worker->cv.notify_one();
    return;
  }
  if (threads >= limits.answering || !startThread(job)) waiting.push_back(std::move(job));
}

// Starts a handler thread for `job`; mu is held. Without a thread to be had, the caller queues the job and
// a thread is asked for again shortly: the listener's own thread never runs a handler, so one slow request
// cannot hold up every other connection.
bool Listener::State::startThread(const std::function<void()>& job) {
  try {
    std::thread([self = shared_from_this(), job]() mutable { self->work(std::move(job)); }).detach();
    ++threads;
    return true;
  } catch (const std::system_error&) {
    auto timer = std::make_shared<asio::steady_timer>(io, kThreadPause);
    timer->async_wait([self = shared_from_this(), timer](error_code) {
      std::lock_guard<std::mutex> lock(self->mu);
      if (self->waiting.empty() || self->threads >= self->limits.answering) return;
      if (self->startThread(self->waiting.front())) self->waiting.pop_front();
    });
    return false;
  }
}

void Listener::State::retire(std::string body) {
  constexpr size_t kLarge = 65536;
  if (body.capacity() < kLarge) return;
  std::lock_guard<std::mutex> lock(mu);
  retired.push_back(std::move(body));
}

void Listener::State::work(std::function<void()> job) {
  Worker self;
  std::unique_lock<std::mutex> lock(mu, std::defer_lock);
  for (;;) {
    std::vector<std::string> done;
    lock.lock();
    done.swap(retired);
    lock.unlock();
    done.clear();
    job();
    job = nullptr;
    lock.lock();
    if (!waiting.empty()) {
      job = std::move(waiting.front());
      waiting.pop_front();
      lock.unlock();
      continue;
    }
    idle.push_back(&self);
    self.cv.wait_for(lock, kIdleWorker, [&] { return self.job != nullptr; });
    if (self.job == nullptr) {
      idle.erase(std::find(idle.begin(), idle.end(), &self));
      --threads;
      return;
    }
    job = std::move(self.job);
    self.job = nullptr;
    lock.unlock();
  }
}

base::Result<std::shared_ptr<Listener>> Listener::Listen(int port, base::Clock& clock, Limits limits) {
  if (port < 0 || port > 65535) return Error::New("porta inválida");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::Sys(errno);
  int yes = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Error::Sys(err);
  }
  auto state = std::make_shared<State>(clock, limits);
  state->port = ntohs(sa.sin_port);
  error_code ec;
  state->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::Sys(ec.value());
  }
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  // Without a Serve this only closes the socket; with one, the listener's thread owns it.
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->serving) {
    error_code ec;
    state_->acceptor.close(ec);
  }
}

std::string Listener::Address() const { return "127.0.0.1:" + std::to_string(state_->port); }

int Listener::Port() const { return state_->port; }

int Listener::Open() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->open;
}

Error Listener::Serve(HandlerFunc handler, AdmitFunc admit) {
  std::shared_ptr<State> state = state_;
  std::unique_lock<std::mutex> lock(state->mu);
  if (state->serving) return Error::New("o painel já está sendo servido");
  if (state->stopped) {
    error_code ec;
    state->acceptor.close(ec);
    return {};
  }
  state->handler = std::move(handler);
  state->admit = std::move(admit);
  asio::post(state->io, [state] { state->accept(); });
  try {
    // The thread ends once the listener has stopped and the last connection is gone.
    std::thread([state] {
      for (;;) {
        try {
          state->io.run();
          return;
        } catch (const std::exception&) {
          // A failed step ends only its own connection; the others go on.
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    error_code ec;
    state->acceptor.close(ec);
    return Error::Wrap("o servidor do painel não pôde começar", Error::Sys(e.code().value()));
  }
  state->serving = true;
  state->cv.wait(lock, [&] { return state->stopped || state->failure; });
  if (state->stopped) return {};
  return state->failure;
}

void Listener::Shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<State> state = state_;
  auto deadline = state->clock.SteadyNow() + grace;
  std::unique_lock<std::mutex> lock(state->mu);
  if (state->stopped && !state->serving) return;
  state->stopped = true;
  state->cv.notify_all();
  if (!state->serving) {
    error_code ec;
    state->acceptor.close(ec);
    return;
  }
  asio::post(state->io, [state] { state->stopAll(); });
  // The port is free once this returns.
  while ((!state->acceptorClosed || state->open > 0) && state->clock.SteadyNow() < deadline) {
    state->clock.WaitUntil(lock, state->cv, deadline);
  }
  if (state->open == 0) return;
  // The grace is over: replies still being written are cut off, and this returns once they are. An open
  // connection keeps the listener's thread running, so the step is taken; the bound only guards this wait.
  state->writersCut = false;
  asio::post(state->io, [state] { state->cutWriters(); });
  state->cv.wait_for(lock, kLinger, [&] { return state->writersCut || state->open == 0; });
}

}  // namespace corvellan::web
