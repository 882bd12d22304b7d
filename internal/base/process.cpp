#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/base/files.h"

extern char** environ;

namespace corvellan::base {

namespace {

constexpr size_t kStderrLimit = 64 * 1024;

// Closes every descriptor from `first` up in the child; only async-signal-safe calls.
void closeInheritedDescriptors(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) close(fd);
}

// The rest of the child's start, after its standard streams are in place: the status pipe moves to
// descriptor 3 and closes itself on a successful exec, everything above it goes, and an exec failure is
// reported through it. Only async-signal-safe calls.
[[noreturn]] void execChild(int statusFd, char* const* argv, char* const* envp) {
  ::dup2(statusFd, 3);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  closeInheritedDescriptors(4);
  ::execve(argv[0], argv, envp);
  int saved = errno;
  (void)!::write(3, &saved, sizeof saved);
  ::_exit(127);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The outcome of a wait status: empty for exit status 0.
Error statusError(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sig == SIGKILL ? "killed" : strsignal(sig);
    return Error::New(std::string("signal: ") + (name != nullptr ? name : "unknown"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return Error();
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<size_t>(n));
  // Once the program's file was replaced or removed while it runs (an upgrade, a reinstall), the kernel
  // names it with " (deleted)" appended; the program's path is the name without it. A file whose name does
  // end that way is recognised as the running file itself.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    struct stat running {}, named {};
    bool same = ::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
                running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!same) path.resize(path.size() - kDeleted.size());
  }
  return path;
}

std::string LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath(dir, name);
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

Result<ProcessOutput> RunProcess(const Context& ctx, const ProcessOptions& options) {
  if (Error err = ctx.Err()) return err;
  std::vector<std::string> argv{options.path};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = options.env ? *options.env : Environ();
  std::vector<char*> argvp = pointers(argv), envp = pointers(env);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::Sys(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error::Sys(saved);
  }
  // A pipe that reports the exec failure of the child: closed by a successful exec.
  int statusPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    int saved = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return Error::Sys(saved);
  }
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (nullFd >= 0) ::dup2(nullFd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    execChild(statusPipe[1], argvp.data(), envp.data());
  }
  int forkErrno = errno;
  if (nullFd >= 0) ::close(nullFd);
  ::close(out[1]);
  ::close(err[1]);
  ::close(statusPipe[1]);
  if (pid < 0) {
    for (int fd : {out[0], err[0], statusPipe[0]}) ::close(fd);
    return Error::Wrap("fork/exec " + options.path, Error::Sys(forkErrno));
  }

  ProcessOutput output;
  bool killedByUs = false, overflow = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int openCount = 2;
  char buffer[65536];
  auto killChild = [&] {
    if (!killedByUs) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killedByUs = true;
    }
  };
  while (openCount > 0) {
    if (ctx.Done()) killChild();
    int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ::close(p.fd);
        p.fd = -1;
        --openCount;
        continue;
      }
      if (p.fd == out[0]) {
        if (output.out.size() + static_cast<size_t>(n) > options.maxOutput) {
          overflow = true;
          killChild();
        } else {
          output.out.append(buffer, static_cast<size_t>(n));
        }
      } else if (options.keepStderr && output.err.size() < kStderrLimit) {
        output.err.append(buffer, std::min(static_cast<size_t>(n), kStderrLimit - output.err.size()));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int execErrno = 0;
  ssize_t got = ::read(statusPipe[0], &execErrno, sizeof execErrno);
  ::close(statusPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    return Error::Wrap("fork/exec " + options.path, Error::Sys(execErrno));
  }
  if (overflow) return Error::New("output too large");
  if (Error ended = statusError(status)) return ended;
  if (killedByUs) return Error::New("signal: killed");
  return output;
}

Result<std::shared_ptr<ChildProcess>> StartProcess(const ProcessOptions& options) {
  std::vector<std::string> argv{options.path};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = options.env ? *options.env : Environ();
  std::vector<char*> argvp = pointers(argv), envp = pointers(env);

  int statusPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) return Error::Sys(errno);
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) {
    int saved = errno;
    ::close(statusPipe[0]);
    ::close(statusPipe[1]);
    return Error::Path("open", "/dev/null", saved);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(nullFd, 0);
    ::dup2(nullFd, 1);
    ::dup2(nullFd, 2);
    execChild(statusPipe[1], argvp.data(), envp.data());
  }
  int forkErrno = errno;
  ::close(nullFd);
  ::close(statusPipe[1]);
  if (pid < 0) {
    ::close(statusPipe[0]);
    return Error::Wrap("fork/exec " + options.path, Error::Sys(forkErrno));
  }
  ::setpgid(pid, pid);  // also here, so that Kill reaches the group even before the child ran
  // The pipe closes at a successful exec, or carries the exec's errno.
  int execErrno = 0;
  ssize_t got;
  while ((got = ::read(statusPipe[0], &execErrno, sizeof execErrno)) < 0 && errno == EINTR) {
  }
  ::close(statusPipe[0]);
  std::shared_ptr<ChildProcess> child(new ChildProcess(pid));
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    Ignore(child->Wait(), "only reaps the child that failed to start; the exec error is what is reported");
    return Error::Wrap("fork/exec " + options.path, Error::Sys(execErrno));
  }
  return child;
}

bool ChildProcess::reap(bool block) {
  while (true) {
    if (block) {
      // Wait for the end without reaping, outside the lock, so that Kill stays possible meanwhile.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return true;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == pid_) {
      reaped_ = true;
      status_ = status;
    } else if (got < 0) {
      // Not our child any more (reaped behind our back): it is gone all the same.
      reaped_ = true;
      lost_ = true;
    }
    if (reaped_ || !block) return reaped_;
  }
}

Error ChildProcess::Wait() {
  reap(true);
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_) return Error::New("wait: child process lost");
  return statusError(status_);
}

std::optional<Error> ChildProcess::TryWait() {
  if (!reap(false)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_) return Error::New("wait: child process lost");
  return statusError(status_);
}

void ChildProcess::Kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

}  // namespace corvellan::base
