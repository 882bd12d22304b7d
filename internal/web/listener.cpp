#include "internal/web/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/web/platform.h"

namespace corvellan::web {

namespace {

// Request bodies beyond this are refused by the HTTP layer before any route sees them; the routes' own
// limit (kDecodeLimit) is far below it, so a JSON value that runs past that limit still reaches the route.
constexpr size_t kPayloadLimit = size_t{1} << 20;
// Idle keep-alive connections are closed after this long.
constexpr time_t kKeepAliveSeconds = 30;
// The time to read a request's header (and each later read of its body).
constexpr time_t kReadSeconds = 5;
// The HTTP layer closes a connection after this many requests; the page polls over one connection.
constexpr size_t kKeepAliveRequests = 100000;

// The HTTP server, serving on a socket that we bound ourselves: its own binding would share the port with
// any other socket that asks (SO_REUSEPORT).
class HttpServer : public httplib::Server {
 public:
  void Adopt(int fd) { svr_sock_ = fd; }
};

// Counts the connections in progress, so a shutdown can wait for them.
struct Connections {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
};

// Runs every connection on a thread of its own: a fixed pool would let idle keep-alive connections and slow
// requests (the backup enable that waits for a pass, the pairing poll, the Google callback) hold every
// worker and starve the panel, its stop route included. Each thread keeps `keep` (the server it serves
// for) alive until it ends.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::shared_ptr<Connections> connections, std::shared_ptr<void> keep)
      : connections_(std::move(connections)), keep_(std::move(keep)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(connections_->mu);
      ++connections_->open;
    }
    auto run = [connections = connections_, keep = keep_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard<std::mutex> lock(connections->mu);
      --connections->open;
      connections->cv.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting thread rather than drop it.
      run();
    }
  }

  // The accept loop has ended. Waiting for open requests is the shutdown's part (Listener::Shutdown), so
  // that serving ends at once, as a stopped server's should.
  void shutdown() override {}

 private:
  std::shared_ptr<Connections> connections_;
  std::shared_ptr<void> keep_;
};

// The port of a socket bound on IPv4, or -1.
int localPort(int fd, in_addr* address) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return -1;
  if (address != nullptr) *address = sa.sin_addr;
  return ntohs(sa.sin_port);
}

}  // namespace

struct Listener::State {
  explicit State(base::Clock& c) : clock(c) {}
  base::Clock& clock;  // the shutdown's grace runs on it
  int port = 0;
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  HttpServer http;

  std::mutex mu;
  std::condition_variable cv;
  int fd = -1;            // ours until handed to the HTTP server
  bool handedOver = false;
  bool stopped = false;
  bool serving = false;   // Serve has begun
  bool returned = false;  // Serve's accept loop has ended
  // The peer ports of the connections whose request is being answered.
  std::multiset<int> answering;

  void closeOwnSocket() {
    if (fd >= 0 && !handedOver) ::close(fd);
    fd = -1;
  }
};

namespace {

// Ends the idle connections accepted on the listener's port: their threads wait for a next request that
// now never comes. A connection whose request is being answered is left alone: the HTTP layer would no
// longer write a reply on a socket that cannot be read, and it closes that connection after the reply
// anyway, since the server has stopped.
void endIdleConnections(Listener::State& state) {
  std::multiset<int> answering;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    answering = state.answering;
  }
  int port = state.port;
  for (int fd : platform::OpenSockets()) {
    in_addr local{};
    if (localPort(fd, &local) != port || local.s_addr != htonl(INADDR_LOOPBACK)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (answering.count(ntohs(peer.sin_port)) > 0) continue;
    ::shutdown(fd, SHUT_RD);
  }
}

}  // namespace


base::Result<std::shared_ptr<Listener>> Listener::Listen(int port, base::Clock& clock) {
  if (port < 0 || port > 65535) return Error::New("porta inválida");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys(errno);
  int yes = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Error::Sys(err);
  }
  auto state = std::make_shared<State>(clock);
  state->fd = fd;
  state->port = localPort(fd, nullptr);
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  // Without a Serve in progress this only closes the socket; with one, the caller must have shut it down.
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->serving) state_->closeOwnSocket();
}

std::string Listener::Address() const { return "127.0.0.1:" + std::to_string(state_->port); }

int Listener::Port() const { return state_->port; }

int Listener::Open() const {
  std::lock_guard<std::mutex> lock(state_->connections->mu);
  return state_->connections->open;
}

Error Listener::Serve(HandlerFunc handler) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->serving) return Error::New("o painel já está sendo servido");
    if (state->stopped) {
      state->closeOwnSocket();
      return {};
    }
    state->serving = true;
    state->handedOver = true;
  }
  HttpServer& http = state->http;

  // Every reply is whole: a Range header of the request never cuts a body.
  State* s = state.get();  // the HTTP server lives inside the state
  auto routed = [handler, s](const Request& r, Response& w) {
    const_cast<Request&>(r).ranges.clear();
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->answering.insert(r.remote_port);
    }
    handler(r, w);
    std::lock_guard<std::mutex> lock(s->mu);
    s->answering.erase(s->answering.find(r.remote_port));
  };
  http.Get(".*", routed);
  http.Post(".*", routed);
  http.Put(".*", routed);
  http.Patch(".*", routed);
  http.Delete(".*", routed);
  http.Options(".*", routed);
  // Methods that the HTTP layer has no table for still reach the handler (no body is read for them).
  http.set_pre_routing_handler([routed](const Request& r, Response& w) {
    static const char* const kTabled[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    for (const char* m : kTabled) {
      if (r.method == m) return httplib::Server::HandlerResponse::Unhandled;
    }
    routed(r, w);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Replies that the HTTP layer made by itself (a malformed request, a body over the limit, no route) go
  // through the handler too; the handler's own replies always carry "X-Content-Type-Options".
  http.set_error_handler(httplib::Server::HandlerWithResponse([handler](const Request& r, Response& w) {
    const_cast<Request&>(r).ranges.clear();
    if (w.has_header("X-Content-Type-Options")) return httplib::Server::HandlerResponse::Unhandled;
    w.headers.clear();
    w.body.clear();
    handler(r, w);
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([handler](const Request& r, Response& w, std::exception_ptr) {
    const_cast<Request&>(r).ranges.clear();
    w.headers.clear();
    w.body.clear();
    w.status = 500;
    handler(r, w);
  });
  http.set_payload_max_length(kPayloadLimit);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_read_timeout(kReadSeconds, 0);
  std::weak_ptr<State> weak = state;
  http.new_task_queue = [weak]() -> httplib::TaskQueue* {
    std::shared_ptr<State> s = weak.lock();
    return new ThreadPerConnection(s->connections, s);
  };
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->stopped) {
      ::close(state->fd);
      state->fd = -1;
      state->returned = true;
      state->cv.notify_all();
      return {};
    }
    http.Adopt(state->fd);
  }
  bool ok = http.listen_after_bind();
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->returned = true;
    stopped = state->stopped;
    state->cv.notify_all();
  }
  if (stopped) return {};
  (void)ok;
  return Error::New("o servidor do painel parou de aceitar conexões");
}

void Listener::Shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<State> state = state_;
  auto deadline = state->clock.SteadyNow() + grace;
  {
    std::unique_lock<std::mutex> lock(state->mu);
    state->stopped = true;
    if (!state->serving) {
      state->closeOwnSocket();
      return;
    }
    // The HTTP server's stop only works once its accept loop runs: wait for that (or for Serve to end).
    while (!state->http.is_running() && !state->returned) {
      state->cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  state->http.stop();
  endIdleConnections(*state);
  std::unique_lock<std::mutex> lock(state->connections->mu);
  while (state->connections->open > 0 && state->clock.SteadyNow() < deadline) {
    state->clock.WaitUntil(lock, state->connections->cv, deadline);
  }
}

}  // namespace corvellan::web
