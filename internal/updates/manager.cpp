/*
 * Runs the update manager. Check fetches and verifies the signed manifest and records what is
 * published. Start marks the manager busy, freezes the engine and starts download() on a tracked
 * thread. download verifies the manifest again against Current, downloads into a random stage
 * folder, hands off to the helper, and schedules Stop. mu guards state and busy, while threadsMu_
 * guards threads_, which Start and the destructor join. ReadResult and CleanCompleted consume what
 * the helper leaves behind, and RestartArguments rebuilds the command line for the restarted
 * program.
 */
#include "internal/updates/manager.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <system_error>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/hex.h"

namespace corvellan::updates {

namespace {

// Deadline of the whole run's context: fetch, verification and download together.
constexpr std::chrono::minutes kRunLimit{5};
// Delay between setting the "installing" state and calling Stop.
constexpr std::chrono::milliseconds kStopDelay{500};
// How long the helper has to confirm the hand-off.
constexpr std::chrono::seconds kHelperLimit{10};
constexpr const char* kResultName = "update-result.json";

// The manifest always sits at this fixed path under the verifier's origin.
std::string manifestURL(const Verifier& v) { return v.Origin + "/downloads/release.json"; }

// True when the text is hexadecimal (either case) of exactly 32 bytes.
bool validHash(std::string_view text) { return base::IsHex(text, 32); }

// Removes a folder with everything in it, never following a link out of it.
void removeTree(base::FileSystem& fs, const std::string& path) {
  // Lstat rather than Stat: a link to a directory is removed as an entry and never descended into.
  // A folder that cannot be read is still given one Remove attempt.
  auto entries = fs.ReadDir(path);
  if (entries.ok()) {
    for (const auto& e : *entries) {
      std::string child = base::JoinPath(path, e.name);
      auto info = fs.Lstat(child);
      if (info.ok() && info->IsDir()) {
        removeTree(fs, child);
      } else {
        base::Ignore(fs.Remove(child), "best effort: what stays is removed on the next clean-up");
      }
    }
  }
  base::Ignore(fs.Remove(path), "best effort: what stays is removed on the next clean-up");
}

}  // namespace

// Phase is always written, with empty turned into "idle", while version, url and message are
// written only when set.
base::json::Value stateValue(const State& s) {
  base::json::Value v = base::json::Value::object();
  v["available"] = s.Available;
  v["supported"] = s.Supported;
  if (!s.Version.empty()) v["version"] = s.Version;
  if (!s.Url.empty()) v["url"] = s.Url;
  v["phase"] = s.Phase.empty() ? "idle" : s.Phase;
  v["percent"] = s.Percent;
  if (!s.Message.empty()) v["message"] = s.Message;
  return v;
}

// Maps uname's machine to a key. For example, "armv7l" gives "linux/armv7l" and a failed uname
// gives "linux/unknown". It never gives a "windows/" key, so Check answers at once unless Platform
// is set.
std::string OwnPlatform() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "";
  if (machine == "x86_64") return "linux/amd64";
  if (machine == "aarch64" || machine == "arm64") return "linux/arm64";
  return "linux/" + (machine.empty() ? std::string("unknown") : machine);
}

// Joining a run can let it push its stop-timer thread, so the list is swapped and joined again
// until a swap comes back empty.
Manager::~Manager() {
  // A run that ends while we wait for it may still add its stop timer: wait until none is left.
  while (true) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(threadsMu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

std::string Manager::platform() const { return Platform.empty() ? OwnPlatform() : Platform; }

// An unset Supported hook means unsupported. The hook is called with mu held.
bool Manager::supportedLocked() const { return Supported && Supported(); }

void Manager::record(const std::string& kind) const {
  if (Record) Record(kind);
}

// Every state edit goes through here, so each one happens under mu.
void Manager::change(const std::function<void(updates::State&)>& fn) {
  std::lock_guard<std::mutex> lock(mu);
  fn(state);
}

updates::State Manager::State() const {
  std::lock_guard<std::mutex> lock(mu);
  return stateLocked();
}

// While a run is busy, Check returns the current state without touching the network.
base::Result<updates::State> Manager::Check(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (busy) return stateLocked();
  }
  const std::string key = platform();
  // State() takes mu again itself, so it is called here without the lock held.
  if (key.rfind("windows/", 0) != 0) return State();
  auto envelope = Verifier.Fetch(ctx, manifestURL(Verifier));
  if (!envelope.ok()) {
    record("network");
    return envelope.error();
  }
  // Against "0.0.0" any valid published version passes the order test: the check reports what is out
  // there, and `available` says whether it is newer than this program.
  auto manifest = Verifier.Verify(*envelope, "0.0.0", key);
  if (!manifest.ok()) {
    record("integrity");
    return manifest.error();
  }
  if (!validHash(manifest->Artifacts.at(key).ExecutableSha256)) {
    // Rejected without recording a diagnostics event.
    return base::Error::New("publicação sem integridade do aplicativo");
  }
  std::lock_guard<std::mutex> lock(mu);
  // A run may have started while the manifest was being fetched; its state is then left untouched.
  if (!busy) {
    state.Available = Newer(manifest->Version, Current);
    state.Version = manifest->Version;
    state.Url = Verifier.Origin + "/download";
    // An earlier error phase and its message survive a check, so a failed run's message stays
    // visible.
    if (state.Phase != "error") {
      state.Phase = "idle";
      state.Message.clear();
    }
  }
  return stateLocked();
}

// Supported is recomputed on every read rather than stored.
updates::State Manager::stateLocked() const {
  updates::State s = state;
  s.Supported = supportedLocked();
  if (s.Phase.empty()) s.Phase = "idle";
  return s;
}

// busy is set under mu before Freeze runs, so a second Start is refused. If Freeze fails, busy is
// cleared and the state stays as it was.
base::Error Manager::Start() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!supportedLocked()) {
      return base::Error::New("instale esta versão no Windows para ativar as atualizações pelo aplicativo");
    }
    if (busy) return base::Error::New("já há uma atualização em andamento");
    busy = true;
  }
  if (Freeze) {
    if (base::Error err = Freeze()) {
      std::lock_guard<std::mutex> lock(mu);
      busy = false;
      return err;
    }
  }
  change([](updates::State& s) {
    s.Phase = "checking";
    s.Percent = 0;
    s.Message = "Conferindo a atualização…";
  });
  // Threads of an earlier run have ended or are about to (its stop timer at most 500 ms later).
  std::vector<std::thread> old;
  base::Error started;
  {
    std::lock_guard<std::mutex> lock(threadsMu_);
    // Old threads are taken out under threadsMu_ but joined after it is released. A finishing run
    // pushes its stop timer under that same lock, so joining while holding it could wait forever.
    old.swap(threads_);
    try {
      // Creating a thread can throw system_error; no run has started then.
      threads_.emplace_back([this] { download(); });
    } catch (const std::system_error& e) {
      started = base::Error::New(std::string("start update run: ") + e.what());
    }
  }
  for (auto& t : old) {
    if (t.joinable()) t.join();
  }
  // download will never run, so only this branch can thaw the engine and clear busy.
  if (started) {
    change([&](updates::State& s) {
      s.Phase = "error";
      s.Message = "Não foi possível preparar a atualização.";
    });
    if (Thaw) Thaw();
    std::lock_guard<std::mutex> lock(mu);
    busy = false;
  }
  return started;
}

void Manager::download() {
  bool handedOff = false;
  std::string stage;
  base::Context ctx = Context.WithTimeout(kRunLimit);
  // Every failure is recorded as "unknown" and shows its own message in the error phase.
  auto fail = [&](const char* message) {
    record("unknown");
    change([&](updates::State& s) {
      s.Phase = "error";
      s.Message = message;
    });
  };
  // An immediately invoked lambda, so every early return still reaches the cleanup below.
  [&] {
    const std::string key = platform();
    auto envelope = Verifier.Fetch(ctx, manifestURL(Verifier));
    if (!envelope.ok()) {
      return fail("Não foi possível consultar a atualização. Teste a conexão e tente novamente.");
    }
    // Verified against Current, so only a version newer than this program passes.
    auto manifest = Verifier.Verify(*envelope, Current, key);
    if (!manifest.ok()) return fail("Não há atualização válida mais recente para instalar.");
    if (!validHash(manifest->Artifacts.at(key).ExecutableSha256)) {
      return fail("A publicação não confirmou a integridade do aplicativo.");
    }
    // RandomBytes ends the program rather than hand out weak bytes, so there is no failure to report here.
    std::string dir = base::JoinPath(base::JoinPath(Dir, "updates"), "release-" + base::RandomHex(12));
    // MkdirAll returns an error value; a true one means the folder was not made.
    if (FS->MkdirAll(dir, 0700)) {
      return fail("Não foi possível criar a pasta temporária da atualização.");
    }
    // stage is set only after the folder exists, so the cleanup removes only a folder this run
    // made.
    stage = dir;
    // A copy, so the progress hook is not installed on the shared Verifier member.
    updates::Verifier verifier = Verifier;
    const std::string version = manifest->Version;
    verifier.Progress = [this, version](int64_t done, int64_t total) {
      // For example, done 30 of total 120 gives 25. A total of 0 gives 0, and the min caps the
      // result at 100.
      int percent = total > 0 ? static_cast<int>(std::min<int64_t>(100, done * 100 / total)) : 0;
      change([&](updates::State& s) {
        s.Phase = "downloading";
        s.Version = version;
        s.Percent = percent;
        s.Message = "Baixando e conferindo a atualização…";
      });
    };
    auto package = verifier.Download(ctx, *envelope, Current, key, stage);
    if (!package.ok()) {
      return fail("A atualização não passou na conferência ou a conexão falhou. O aplicativo atual foi preservado.");
    }
    Plan plan;
    plan.Envelope = *envelope;
    plan.Current = Current;
    plan.Platform = key;
    plan.Installer = *package;
    plan.Target = Target;
    // The helper receives this process's pid as its parent.
    plan.ParentPid = ::getpid();
    plan.Args = RestartArgs;
    plan.Result = base::JoinPath(Dir, kResultName);
    plan.Stage = stage;
    // Without a Launch hook, LaunchHelper copies the running executable (empty path) and waits up
    // to kHelperLimit for confirmation.
    base::Error launched = Launch ? Launch(plan) : LaunchHelper(plan, kHelperLimit, "", *FS, *TimeSource);
    if (launched) {
      return fail("Não foi possível iniciar a instalação. O aplicativo atual continua funcionando.");
    }
    handedOff = true;
    change([](updates::State& s) {
      s.Phase = "installing";
      s.Percent = 100;
      s.Message = "Instalando. O aplicativo será reaberto automaticamente.";
    });
    // The timer thread is registered in threads_ so Start and the destructor join it. Stop runs
    // kStopDelay after the installing state is shown.
    if (Stop) {
      bool timer = true;
      {
        std::lock_guard<std::mutex> lock(threadsMu_);
        try {
          threads_.emplace_back([this] {
            TimeSource->SleepFor(kStopDelay);
            Stop();
          });
        } catch (const std::system_error&) {
          timer = false;
        }
      }
      // No thread for the delay: stop now rather than never.
      if (!timer) Stop();
    }
  }();
  // After a hand-off the helper owns the stage folder and the engine stays frozen until the program stops.
  if (!handedOff && !stage.empty()) removeTree(*FS, stage);
  // Releases the run's timeout.
  ctx.Cancel();
  // After a hand-off the engine stays frozen; any other ending thaws it.
  if (!handedOff && Thaw) Thaw();
  std::lock_guard<std::mutex> lock(mu);
  // busy is cleared only after cleanup, so a new Start cannot make its stage while this one is
  // still being removed.
  busy = false;
}

void Manager::ReadResult() {
  const std::string path = base::JoinPath(Dir, kResultName);
  // Reads at most 1 MiB; a missing or unreadable file means there is no result.
  auto text = FS->ReadFile(path, 1 << 20);
  if (!text.ok()) return;
  // The helper writes the object alone; anything after it means a damaged file, which stays for the next
  // start rather than being taken for a result.
  auto value = base::json::ParseWhole(*text);
  if (!value.ok()) return;
  auto object = base::json::Object::From(*value, "update result");
  if (!object.ok()) return;
  bool success = false, recovered = false;
  std::string version;
  // Each Get returns an error when it fails. Any failure leaves the file in place and changes
  // nothing.
  if (object->Get("success", &success) || object->Get("recovered", &recovered) ||
      object->Get("version", &version)) {
    return;
  }
  // A failure, recovered or not, is recorded as "filesystem".
  record(success ? "success" : "filesystem");
  change([&](updates::State& s) {
    // Success changes only the message; the phase stays as it was.
    if (success) {
      s.Message = "Aplicativo atualizado.";
    } else if (recovered) {
      s.Phase = "error";
      s.Message = "A atualização não terminou. A versão anterior foi recuperada. Você pode tentar novamente.";
    } else {
      s.Phase = "error";
      s.Message = "A atualização falhou. A cópia anterior foi preservada para recuperação. Exporte o diagnóstico.";
    }
  });
  base::Ignore(FS->Remove(path),
               "best effort: the result was read; a file that stays is read as the same result again");
}

// Only "release-" entries that are real folders (Lstat) and that hold a regular file named
// "complete" are removed.
void CleanCompleted(const std::string& dir, base::FileSystem& fs) {
  const std::string updates = base::JoinPath(dir, "updates");
  auto entries = fs.ReadDir(updates);
  if (!entries.ok()) return;
  for (const auto& e : *entries) {
    if (e.name.rfind("release-", 0) != 0) continue;
    const std::string folder = base::JoinPath(updates, e.name);
    auto info = fs.Lstat(folder);
    if (!info.ok() || !info->IsDir()) continue;
    auto complete = fs.Lstat(base::JoinPath(folder, kCompleteName));
    if (!complete.ok() || !complete->IsRegular()) continue;
    removeTree(fs, folder);
  }
}

std::vector<std::string> RestartArguments(const std::vector<std::string>& args, int port) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view name = arg;
    // Strips every leading dash and then anything from "=", so "--port=5000", "-port" and "--port"
    // all give "port".
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    name = name.substr(0, name.find('='));
    if (name == "port" || name == "update-ready") {
      // "--port 5000": the value is the next argument and goes with it.
      if (arg.find('=') == std::string::npos && i + 1 < args.size()) ++i;
      continue;
    }
    if (name == "no-browser") continue;
    out.push_back(arg);
  }
  // The new port and the browser setting always come last, after the kept arguments.
  out.push_back("--port");
  out.push_back(std::to_string(port));
  out.push_back("--no-browser=false");
  return out;
}

}  // namespace corvellan::updates
