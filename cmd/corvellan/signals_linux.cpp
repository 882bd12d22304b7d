#include "cmd/corvellan/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvellan::app {

namespace {

// One watcher per process: the handler can only reach a global.
int pipeWrite = -1;
int pipeRead = -1;

extern "C" void onSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  (void)!::write(pipeWrite, &byte, 1);
  errno = saved;
}

extern "C" void onBrokenPipe(int) {}

void install(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signo, &action, nullptr);
}

}  // namespace

void IgnoreBrokenPipes() { install(SIGPIPE, onBrokenPipe); }

SignalWatcher::SignalWatcher(base::Context ctx) : ctx_(std::move(ctx)) {
  int fds[2];
  if (pipeWrite < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    pipeRead = fds[0];
    pipeWrite = fds[1];
    // Reads wait; only the handler's writes must never block.
    ::fcntl(pipeRead, F_SETFL, ::fcntl(pipeRead, F_GETFL) & ~O_NONBLOCK);
  }
  if (pipeWrite < 0) {
    // Without a pipe the signals keep their default effect: ending the process is still a way to stop.
    return;
  }
  try {
    thread_ = std::thread([ctx = ctx_, fd = pipeRead] {
      for (;;) {
        unsigned char byte = 0;
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;  // 0: the watcher is being taken down
        ctx.Cancel();
      }
    });
  } catch (const std::system_error&) {
    // Without a watcher the signals keep their default effect, as without a pipe.
    return;
  }
  install(SIGINT, onSignal);
  install(SIGTERM, onSignal);
}

void SignalWatcher::Release() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

SignalWatcher::~SignalWatcher() {
  Release();
  if (thread_.joinable()) {
    unsigned char zero = 0;
    (void)!::write(pipeWrite, &zero, 1);
    thread_.join();
  }
}

}  // namespace corvellan::app
