// The panel's HTTP listener: a TCP socket bound on the loopback interface, served with one handler, each
// connection on a thread of its own, and a shutdown that gives open requests a bounded grace.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/web/server.h"

namespace corvellan::web {

// How long a shutdown waits for open requests.
inline constexpr std::chrono::milliseconds kShutdownGrace{5000};

class Listener {
 public:
  // Binds 127.0.0.1:port (0 lets the system choose) and starts listening, so that connections queue up
  // until Serve. The socket allows a quick restart on the same port (SO_REUSEADDR) but never shares the port
  // with another socket, and is not inherited by child processes. A port in use gives the system's error.
  // A shutdown's grace runs on `clock`, which outlives the listener.
  static base::Result<std::shared_ptr<Listener>> Listen(int port, base::Clock& clock = base::RealClock());

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address as host:port ("127.0.0.1:43187"), and its port.
  std::string Address() const;
  int Port() const;

  // Serves requests with `handler` until Shutdown; returns at once when Shutdown came first. An error means
  // that serving failed for another reason. The handler is also called for requests that the HTTP layer
  // refuses by itself (malformed, too large), with the reply's status already set. Call it once.
  Error Serve(HandlerFunc handler);

  // Stops accepting, closes the listening socket, ends idle connections, and waits up to `grace` for open
  // requests to finish; requests still running afterwards go on, and everything they use stays alive until
  // they end. Safe from any thread, at any time (also before Serve or without it), and more than once.
  void Shutdown(std::chrono::milliseconds grace = kShutdownGrace);

  // Connections open right now.
  int Open() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvellan::web
