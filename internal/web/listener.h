// The panel's HTTP listener: a TCP socket bound on the loopback interface and served with one handler.
// Any process of the computer can reach it, so every read from a connection has a size limit and a
// deadline, and a connection that waits costs a buffer, not a thread: one thread reads every connection,
// and a request gets a thread of its own only once it has arrived whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/web/server.h"

namespace corvellan::web {

// How long a shutdown waits for open requests.
inline constexpr std::chrono::milliseconds kShutdownGrace{5000};

// What one connection may cost.
struct Limits {
  // The request line and the header fields together; a longer header is refused with 431.
  size_t header = 16384;
  // A request body, counted as it arrives when it comes in chunks; a longer one is refused with 413.
  size_t body = size_t{1} << 20;
  // The whole header must arrive within this long of the accept, or of its first byte on a kept-alive
  // connection; the connection is closed otherwise.
  std::chrono::milliseconds headerTime{5000};
  // A kept-alive connection that sends no next request for this long is closed.
  std::chrono::milliseconds idle{30000};
  // A body that sends nothing for this long ends its connection, and so does a reply of which the client
  // takes nothing for this long: there is no limit for the whole body or reply, and without one a trickle, or
  // a client that stops reading, would hold the connection for ever.
  std::chrono::milliseconds bodyStall{5000};
  // Requests in handlers at once; a request over the cap waits in its connection without a thread.
  int answering = 64;
  // Open connections; one over the cap is accepted and closed at once. 0 takes ConnectionLimit().
  int connections = 0;
};

// The open connections allowed under this process's descriptor limit: a share of the descriptors stays free
// for the engine's own files, whatever the panel is sent.
int ConnectionLimit();

class Listener {
 public:
  // Binds 127.0.0.1:port (0 lets the system choose) and starts listening, so that connections queue up
  // until Serve. The socket allows a quick restart on the same port (SO_REUSEADDR) but never shares the port
  // with another socket, and is not inherited by child processes. A port in use gives the system's error.
  // A shutdown's grace runs on `clock`, which outlives the listener.
  static base::Result<std::shared_ptr<Listener>> Listen(int port, base::Clock& clock = base::RealClock(),
                                                        Limits limits = {});

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as host:port ("127.0.0.1:43187"), and its port.
  std::string Address() const;
  int Port() const;

  // Serves requests with `handler` until Shutdown; returns at once when Shutdown came first. An error means
  // that serving failed for another reason. `admit`, when given, sees each request as soon as its header
  // has arrived, before any byte of its body is read. The handler is also called for requests that the
  // HTTP layer refuses by itself (malformed, too large, compressed), with the reply's status already set;
  // the request is then empty (no method) when its header could not be read or framed no request at all.
  // Call it once.
  Error Serve(HandlerFunc handler, AdmitFunc admit = nullptr);

  // Stops accepting, closes the listening socket, closes at once every connection that is not being
  // answered, and waits up to `grace` for the answers in progress. Then replies still being written are cut
  // off; handlers still running go on, everything they use stays alive until they end, and their replies are
  // still written. Safe from any thread, at any time (also before Serve or without it), and more than once.
  void Shutdown(std::chrono::milliseconds grace = kShutdownGrace);

  // Connections open right now.
  int Open() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvellan::web
