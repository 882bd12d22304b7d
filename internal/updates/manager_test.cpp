/*
 * Tests the update manager's check, start and run life cycle against a fake distribution that
 * serves a manifest sealed with a test signing key, with the result reader, stage-folder cleaning,
 * restart-argument rewriting and the JSON form of the card's state tested beside it. The manager's
 * hooks (Freeze, Thaw, Stop, Launch, Record) write into one ordered event log, and the tests
 * assert on the exact order of those events. Runs happen on the manager's own thread, so the tests
 * poll State until a phase arrives. The fixture's Manager is declared last so its threads end
 * before the fixtures they use are destroyed.
 */
#include "internal/updates/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/hex.h"
#include "internal/base/http_testing.h"
#include "internal/base/testing.h"
#include "internal/updates/distribution_testing.h"

namespace corvellan::updates {
namespace {

using namespace std::chrono_literals;
using testing::Distribution;
using testing::ManifestValue;
using testing::SigningKey;

constexpr const char* kKey = "windows/amd64";
constexpr const char* kBusy = "já há uma atualização em andamento";
constexpr const char* kUnsupported = "instale esta versão no Windows para ativar as atualizações pelo aplicativo";

// An empty State encodes version, url and message not at all, while the booleans, phase and
// percent always appear, in a fixed member order.
TEST(StateTest, JsonMembersInOrderAndEmptyTextsLeftOut) {
  State s;
  EXPECT_EQ(base::json::Encode(stateValue(s)),
            R"({"available":false,"supported":false,"phase":"idle","percent":0})");
  // The aggregate order is Available, Supported, Version, Url, Phase, Percent, Message, as the
  // expected JSON below shows.
  s = {true, true, "1.4.0", "https://d.example/download", "downloading", 42, "Baixando"};
  EXPECT_EQ(base::json::Encode(stateValue(s)),
            R"({"available":true,"supported":true,"version":"1.4.0","url":"https://d.example/download",)"
            R"("phase":"downloading","percent":42,"message":"Baixando"})");
}

// The origin points at a closed port, yet Check succeeds. On a platform other than Windows, the
// manager therefore answers without any request, and Start refuses without recording anything.
TEST(ManagerTest, ThisBuildReportsUpdatesUnsupportedWithoutNetwork) {
  base::TempDir dir;
  Manager m;
  m.Verifier = Verifier{.Origin = "https://127.0.0.1:" + std::to_string(base::http_testing::ClosedPort())};
  m.Current = "1.3.0";
  m.Dir = dir.path();
  std::vector<std::string> recorded;
  m.Record = [&](const std::string& kind) { recorded.push_back(kind); };
  EXPECT_TRUE(OwnPlatform().starts_with("linux/")) << OwnPlatform();
  EXPECT_EQ(m.platform(), OwnPlatform());
  auto checked = m.Check(base::Context::Background());
  ASSERT_TRUE(checked.ok()) << checked.error().Message();
  EXPECT_FALSE(checked->Available);
  EXPECT_FALSE(checked->Supported);
  EXPECT_EQ(checked->Phase, "idle");
  EXPECT_EQ(m.Start().Message(), kUnsupported);
  EXPECT_TRUE(recorded.empty());
  // A Supported hook that answers no is the same as none.
  m.Supported = [] { return false; };
  EXPECT_EQ(m.Start().Message(), kUnsupported);
}

// A fake engine gate: closed by Freeze until Thaw, refusing a second Freeze as the engine does.
struct Gate {
  // Guards frozen and thaws, because Freeze and Thaw are called from the manager's run thread
  // while the test reads them.
  std::mutex mu;
  bool frozen = false;
  // Counts the Thaw calls; after a successful hand-off it must stay 0.
  int thaws = 0;
  base::Error Freeze() {
    std::lock_guard<std::mutex> lock(mu);
    if (frozen) return base::Error::New(kBusy);
    frozen = true;
    return base::Error();
  }
  void Thaw() {
    std::lock_guard<std::mutex> lock(mu);
    frozen = false;
    ++thaws;
  }
};

class ManagerRunTest : public ::testing::Test {
 protected:
  // Builds a 300000-byte package, publishes version 1.4.0 for it, and points the manager at the
  // fake distribution with the test key. Every hook appends to events_, so the tests can assert on
  // the order of the calls.
  void SetUp() override {
    package_ = base::TestBytes(300000, 9);
    publish("1.4.0");
    m_.Verifier = Verifier{.Origin = dist_.Origin(), .PublicKey = key_.Public(), .Client = dist_.Client()};
    m_.Current = "1.3.0";
    m_.Platform = kKey;
    m_.Dir = dir_.path();
    m_.Target = "/opt/corvellan/corvellan";
    // These arguments reach Plan.Args unchanged (see the hand-off test).
    m_.RestartArgs = {"--data-dir", dir_.path(), "--port", "43187", "--no-browser=false"};
    m_.Supported = [] { return true; };
    m_.Freeze = [this] { return gate_.Freeze(); };
    m_.Thaw = [this] {
      log("thaw");
      gate_.Thaw();
    };
    m_.Stop = [this] {
      log("stop");
      stoppedAt_ = std::chrono::steady_clock::now();
    };
    m_.Record = [this](const std::string& kind) { log("record:" + kind); };
  }
  // Serves the package, then a sealed manifest that describes it. An empty sha means the package's
  // real SHA-256. The tests pass a wrong sha, or an executable hash of "" or "xyz", to make one
  // check fail. Serving the same path again replaces the earlier reply.
  void publish(const std::string& version, std::string sha = "", std::string executable = std::string(64, 'e')) {
    dist_.Serve("/files/pkg", package_);
    auto m = ManifestValue(version, kKey, dist_.Url("/files/pkg"), sha.empty() ? base::Sha256Hex(package_) : sha,
                           int64_t(package_.size()), executable);
    envelope_ = key_.Seal(base::json::Encode(m));
    dist_.Serve("/downloads/release.json", testing::EnvelopeText(envelope_));
  }
  void log(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Waits until the run has ended (its phase left "checking"/"downloading" and the gate was opened or the
  // hand-off happened).
  State waitFor(const std::string& phase) {
    // Polls every 5 ms for up to 20 s. On timeout it only adds a failure and returns the current
    // state, so the test goes on and reports the mismatch.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      State s = m_.State();
      if (s.Phase == phase) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "phase " << phase << " never came; it is " << m_.State().Phase;
    return m_.State();
  }
  // Starts a run once the previous one has let go of the manager.
  base::Error startWhenFree() {
    // Retries for up to 5 s while Start answers kBusy. Another message, or no error, is returned
    // at once, because only the busy refusal means the previous run is still letting go.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      base::Error err = m_.Start();
      if (err.Message() != kBusy || std::chrono::steady_clock::now() > deadline) return err;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Lists the entries of the updates folder. The list is empty when the folder does not exist.
  std::vector<std::string> stages() {
    std::vector<std::string> names;
    auto list = base::ReadDir(dir_.Join("updates"));
    if (list.ok()) {
      for (const auto& e : *list) names.push_back(e.name);
    }
    return names;
  }

  base::http_testing::NoProxyEnv noProxy_;
  base::TempDir dir_;
  SigningKey key_;
  Distribution dist_;
  std::string package_;
  Envelope envelope_;
  Gate gate_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::chrono::steady_clock::time_point stoppedAt_{};
  Manager m_;  // last: destroyed first, so its threads end before the fixtures they use
};

// The download address the card shows is the origin plus "/download". It is not the package URL
// from the manifest.
TEST_F(ManagerRunTest, CheckReportsThePublishedRelease) {
  auto s = m_.Check(base::Context::Background());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(s->Available);
  EXPECT_TRUE(s->Supported);
  EXPECT_EQ(s->Version, "1.4.0");
  EXPECT_EQ(s->Url, dist_.Origin() + "/download");
  EXPECT_EQ(s->Phase, "idle");
  // The same version as ours: known, not available.
  publish("1.3.0");
  s = m_.Check(base::Context::Background());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(s->Available);
  EXPECT_EQ(s->Version, "1.3.0");
  EXPECT_TRUE(events().empty());
}

// Four failures follow: an HTTP 503, a foreign signature, an empty executable hash and a malformed
// one. The expected events contain only one network record and one integrity record, and the card
// equals its state after the first, successful check.
TEST_F(ManagerRunTest, FailedChecksRecordTheirKindAndChangeNothing) {
  ASSERT_TRUE(m_.Check(base::Context::Background()).ok());
  State before = m_.State();
  dist_.Serve("/downloads/release.json", Distribution::Reply{503, "", ""});
  auto s = m_.Check(base::Context::Background());
  EXPECT_EQ(s.error().Message(), "distribuição respondeu HTTP 503");
  SigningKey stranger;
  dist_.Serve("/downloads/release.json",
              testing::EnvelopeText(stranger.Seal(base::json::Encode(ManifestValue("2.0.0", kKey, dist_.Url("/p"),
                                                                                    std::string(64, 'a'), 1)))));
  s = m_.Check(base::Context::Background());
  EXPECT_EQ(s.error().Message(), "assinatura da atualização inválida");
  publish("2.0.0", "", "");
  s = m_.Check(base::Context::Background());
  EXPECT_EQ(s.error().Message(), "publicação sem integridade do aplicativo");
  publish("2.0.0", "", "xyz");
  s = m_.Check(base::Context::Background());
  EXPECT_EQ(s.error().Message(), "publicação sem integridade do aplicativo");
  EXPECT_EQ(events(), (std::vector<std::string>{"record:network", "record:integrity"}));
  State after = m_.State();
  EXPECT_EQ(base::json::Encode(stateValue(after)), base::json::Encode(stateValue(before)));
}

// Launch captures the plan and the card as they are during the hand-off. The run must end with the
// gate still closed, one stop and no thaw.
TEST_F(ManagerRunTest, RunDownloadsHandsOffAndStopsWithTheGateClosed) {
  std::optional<Plan> handed;
  State during;
  m_.Launch = [&](const Plan& plan) {
    handed = plan;
    during = m_.State();
    log("launch");
    return base::Error();
  };
  ASSERT_FALSE(m_.Start());
  // The installing phase shows 100 percent and the reopening message.
  State installing = waitFor("installing");
  auto installedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(installing.Percent, 100);
  EXPECT_EQ(installing.Message, "Instalando. O aplicativo será reaberto automaticamente.");
  // While the package came in, the card showed the download.
  EXPECT_EQ(during.Phase, "downloading");
  EXPECT_EQ(during.Percent, 100);
  EXPECT_EQ(during.Version, "1.4.0");
  EXPECT_EQ(during.Message, "Baixando e conferindo a atualização…");

  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->Envelope.Payload, envelope_.Payload);
  EXPECT_EQ(handed->Envelope.Signature, envelope_.Signature);
  EXPECT_EQ(handed->Current, "1.3.0");
  EXPECT_EQ(handed->Platform, kKey);
  EXPECT_EQ(handed->Target, "/opt/corvellan/corvellan");
  EXPECT_EQ(handed->ParentPid, ::getpid());
  EXPECT_EQ(handed->Args, m_.RestartArgs);
  EXPECT_EQ(handed->Result, dir_.Join("update-result.json"));
  std::string name = base::BaseName(handed->Stage);
  EXPECT_EQ(base::DirName(handed->Stage), dir_.Join("updates"));
  // "release-" has 8 characters, so the rest of the name must be 24 lowercase hex digits.
  EXPECT_TRUE(name.starts_with("release-") && base::IsLowerHex(name.substr(8), 24)) << name;
  EXPECT_EQ(base::Stat(handed->Stage)->mode & 0777, 0700u);
  // The installer's name is built from the version and the platform key with its slash turned into
  // a dash, plus ".exe" for a Windows key.
  EXPECT_EQ(handed->Installer, handed->Stage + "/Corvellan-1.4.0-windows-amd64.exe");
  // After the hand-off the stage stays for the helper.
  EXPECT_EQ(base::ReadTestFile(handed->Installer), package_);

  // The card says "installing" a moment before the run lets go of the manager; until then a check only
  // answers the card as it is. Once the run has let go, a check puts the card back to "idle".
  auto checked = m_.Check(base::Context::Background());
  // Polls for up to 5 s, because the card already says installing before the run releases the
  // manager.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       checked.ok() && checked->Phase == "installing" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
    checked = m_.Check(base::Context::Background());
  }
  ASSERT_TRUE(checked.ok()) << checked.error().Message();
  EXPECT_EQ(checked->Phase, "idle");
  // Not busy any more, but the engine's gate stays closed: a second install fails in Freeze.
  EXPECT_EQ(m_.Start().Message(), kBusy);

  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (events().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The extra 100 ms lets any late event arrive, so the exact list below also proves that no thaw
  // came and that stop came only once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events(), (std::vector<std::string>{"launch", "stop"}));  // no thaw, one stop
  // The stop comes at least 400 ms after the installing phase was first observed.
  EXPECT_GE(stoppedAt_ - installedAt, 400ms);
  EXPECT_EQ(gate_.thaws, 0);
  EXPECT_TRUE(gate_.frozen);
}

// Passes every exchange to the real client and, before each chunk of a body, notes what the card shows.
class WatchingClient : public base::http::Client {
 public:
  WatchingClient(std::shared_ptr<base::http::Client> inner, std::function<void()> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  // The request is copied so that the caller's sink stays untouched. Only requests with a sink are
  // wrapped; the manifest fetch passes none.
  base::Result<base::http::Response> Do(const base::Context& ctx, const base::http::Request& request) override {
    base::http::Request copy = request;
    if (request.sink) {
      // The watch runs before the chunk is handed on. The first note is therefore taken before
      // that chunk's progress reaches the card.
      copy.sink = [this, sink = request.sink](std::string_view chunk) {
        watch_();
        return sink(chunk);
      };
    }
    return inner_->Do(ctx, copy);
  }

 private:
  std::shared_ptr<base::http::Client> inner_;
  std::function<void()> watch_;
};

TEST_F(ManagerRunTest, ProgressMovesFromCheckingThroughDownloading) {
  std::vector<State> seen;
  // Replacing Verifier.Client also drops the five-minute timeout that Verifier::get applies only
  // to its own client.
  m_.Verifier.Client = std::make_shared<WatchingClient>(dist_.Client(), [&] { seen.push_back(m_.State()); });
  m_.Launch = [&](const Plan&) {
    seen.push_back(m_.State());
    return base::Error();
  };
  ASSERT_FALSE(m_.Start());
  waitFor("installing");
  // At least two chunk notes plus the note taken in Launch.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().Phase, "checking");
  EXPECT_EQ(seen.front().Percent, 0);
  EXPECT_EQ(seen.front().Message, "Conferindo a atualização…");
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Phase, "downloading");
    EXPECT_GE(seen[i].Percent, seen[i - 1].Percent);
    EXPECT_LE(seen[i].Percent, 100);
  }
  // A 300000-byte body comes in more than one chunk, so the second note is still short of 100. The
  // note from Launch shows the full download.
  EXPECT_LT(seen[1].Percent, 100);
  EXPECT_EQ(seen.back().Percent, 100);
}

// Each case breaks one step of the run. Every failure must record the kind "unknown" before it
// thaws, show its own message in the error phase, remove the stage before Thaw, and leave the gate
// open.
TEST_F(ManagerRunTest, FailedRunsShowTheirStepAndThawInOrder) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  } cases[] = {
      {"fetch", [&] { dist_.Serve("/downloads/release.json", Distribution::Reply{404, "", ""}); },
       "Não foi possível consultar a atualização. Teste a conexão e tente novamente."},
      {"verify", [&] { publish("1.3.0"); }, "Não há atualização válida mais recente para instalar."},
      {"executable hash", [&] { publish("1.4.0", "", ""); },
       "A publicação não confirmou a integridade do aplicativo."},
      {"stage folder",
       [&] {
         publish("1.4.0");
         // A regular file at the stage folder's path makes creating the folder fail.
         base::WriteTestFile(dir_.Join("updates"), "a file where the folder goes");
       },
       "Não foi possível criar a pasta temporária da atualização."},
      {"package digest", [&] { publish("1.4.0", base::Sha256Hex("other")); },
       "A atualização não passou na conferência ou a conexão falhou. O aplicativo atual foi preservado."},
      {"hand-off",
       [&] {
         publish("1.4.0");
         m_.Launch = [](const Plan&) { return base::Error::New("helper exited before handoff"); };
       },
       "Não foi possível iniciar a instalação. O aplicativo atual continua funcionando."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the updates folder before each case. In the first case there is nothing to remove, so
    // the error is ignored.
    base::Ignore(base::Remove(dir_.Join("updates")), "absent in the first case");
    c.arrange();
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.clear();
    }
    // At Thaw the stage is gone and the run still holds the manager; right after, it does not.
    std::vector<std::string> stagesAtThaw;
    std::string startAtThaw;
    std::atomic<bool> thawed{false};
    // Captures, at the moment of Thaw, which stage folders remain and what a new Start answers.
    // Thaw runs while the run still holds the manager.
    m_.Thaw = [&] {
      stagesAtThaw = stages();
      startAtThaw = m_.Start().Message();
      log("thaw");
      gate_.Thaw();
      thawed = true;
    };
    // startWhenFree is needed because the previous case's run may still hold the manager just
    // after its Thaw.
    ASSERT_FALSE(startWhenFree());
    State failed = waitFor("error");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!thawed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(failed.Message, c.message);
    EXPECT_EQ(events(), (std::vector<std::string>{"record:unknown", "thaw"}));
    for (const auto& s : stagesAtThaw) EXPECT_FALSE(s.starts_with("release-")) << s;
    EXPECT_EQ(startAtThaw, kBusy);
    EXPECT_FALSE(gate_.frozen);
    // Clears the Launch hook that the hand-off case replaced, so later runs do not keep that
    // failing launcher.
    m_.Launch = nullptr;
  }
  // A check after a failed run keeps the error on the card and updates what is published.
  publish("1.5.0");
  m_.Thaw = nullptr;
  auto s = m_.Check(base::Context::Background());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Phase, "error");
  EXPECT_EQ(s->Message, "Não foi possível iniciar a instalação. O aplicativo atual continua funcionando.");
  EXPECT_EQ(s->Version, "1.5.0");
  EXPECT_TRUE(s->Available);
}

// A Freeze error is returned as Start's own message, and the card stays idle.
TEST_F(ManagerRunTest, StartRefusals) {
  m_.Freeze = [] { return base::Error::New("aguarde a cópia terminar"); };
  EXPECT_EQ(m_.Start().Message(), "aguarde a cópia terminar");
  EXPECT_EQ(m_.State().Phase, "idle");
  // A refused Freeze leaves the manager free.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // With no Freeze hook the run starts. Launch blocks on the condition variable, so the run stays
  // in progress while the next assertions are made.
  m_.Freeze = nullptr;
  m_.Launch = [&](const Plan&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return base::Error();
  };
  ASSERT_FALSE(m_.Start());
  EXPECT_EQ(m_.Start().Message(), kBusy);
  // A check during the run answers at once, without a request.
  int hits = dist_.Hits("/downloads/release.json");
  auto s = m_.Check(base::Context::Background());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(dist_.Hits("/downloads/release.json"), hits);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // Release the run and let it finish before the fixture's manager is destroyed.
  waitFor("installing");
}

TEST_F(ManagerRunTest, DestroyedDuringTheHandOffWaitsForTheStop) {
  // The program shuts down while the helper is being started: the manager goes away only after the stop
  // that the confirmed hand-off arranges, never leaving that timer behind.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> stops{0};
  // A separate manager is used so that it can be destroyed on another thread while Launch is
  // blocked.
  auto m = std::make_unique<Manager>();
  m->Verifier = m_.Verifier;
  m->Current = m_.Current;
  m->Platform = m_.Platform;
  m->Dir = m_.Dir;
  m->Supported = [] { return true; };
  m->Stop = [&] { ++stops; };
  m->Launch = [&](const Plan&) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Error();
  };
  ASSERT_FALSE(m->Start());
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  // The reset runs on its own thread because the destructor blocks until the run ends. Calling it
  // here would deadlock with Launch.
  std::thread destroy([&] { m.reset(); });
  std::this_thread::sleep_for(200ms);  // the destructor is now waiting for the run
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  destroy.join();
  // Exactly one stop comes from the confirmed hand-off, even though the manager was being
  // destroyed.
  EXPECT_EQ(stops, 1);
}

// A well-formed result file sets the card, records its kind and is removed. Member names match in
// any case. Anything malformed (trailing text, a second object, a NUL byte, a wrong type) or a
// missing file leaves the card idle, records nothing, and leaves the file in place.
TEST(ReadResultTest, EachOutcomeAndItsRecord) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    std::string phase;
    std::string message;
    std::vector<std::string> recorded;
    bool removed;
  } cases[] = {
      {"success", R"({"success":true,"recovered":false,"version":"1.4.0"})", "idle", "Aplicativo atualizado.",
       {"success"}, true},
      {"recovered", R"({"success":false,"recovered":true})", "error",
       "A atualização não terminou. A versão anterior foi recuperada. Você pode tentar novamente.", {"filesystem"},
       true},
      {"empty object", "{}", "error",
       "A atualização falhou. A cópia anterior foi preservada para recuperação. Exporte o diagnóstico.",
       {"filesystem"}, true},
      {"member names in other case", R"({"SUCCESS":true})", "idle", "Aplicativo atualizado.", {"success"}, true},
      {"not JSON", "{broken", "idle", "", {}, false},
      {"text after the object", R"({"success":true} trailing)", "idle", "", {}, false},
      {"a second object", R"({"success":false}{"success":true})", "idle", "", {}, false},
      {"NUL after the object", std::string(R"({"success":true})") + '\0', "idle", "", {}, false},
      {"wrong type", R"({"success":"yes"})", "idle", "", {}, false},
      {"no file", "", "idle", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    std::string path = dir.Join("update-result.json");
    if (!c.content.empty()) base::WriteTestFile(path, c.content);
    Manager m;
    m.Dir = dir.path();
    std::vector<std::string> recorded;
    m.Record = [&](const std::string& kind) { recorded.push_back(kind); };
    m.ReadResult();
    State s = m.State();
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(recorded, c.recorded);
    // The file must remain exactly when it was written and is not expected to be removed.
    EXPECT_EQ(base::Exists(path), !c.removed && !c.content.empty());
  }
}

// Only release-done is removed. It is a real folder named release-something that holds a regular
// file named complete. A complete that is a folder or a link, a link named like a stage, a folder
// with another name, or a stage without complete are all kept. Nothing outside the folder is
// touched.
TEST(CleanCompletedTest, RemovesOnlyFoldersWithARegularCompleteFile) {
  base::TempDir dir;
  std::string updates = dir.Join("updates");
  base::WriteTestFile(updates + "/release-done/complete", "");
  base::WriteTestFile(updates + "/release-done/Corvellan-UpdateHelper.exe", "x");
  base::WriteTestFile(updates + "/release-done/nested/file", "x");
  base::WriteTestFile(updates + "/release-running/task.json", "{}");
  ASSERT_FALSE(base::MkdirAll(updates + "/release-folder/complete", 0700));
  base::WriteTestFile(dir.Join("elsewhere/complete"), "");
  base::WriteTestFile(dir.Join("elsewhere/keep"), "precious");
  ASSERT_FALSE(base::MkdirAll(updates + "/release-link", 0700));
  ASSERT_EQ(::symlink(dir.Join("elsewhere/complete").c_str(), (updates + "/release-link/complete").c_str()), 0);
  // A link named like a stage folder that points at a folder with "complete" is not followed.
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), (updates + "/release-elsewhere").c_str()), 0);
  base::WriteTestFile(updates + "/other/complete", "");
  base::WriteTestFile(updates + "/release-file", "");
  CleanCompleted(dir.path());
  std::vector<std::string> left;
  for (const auto& e : *base::ReadDir(updates)) left.push_back(e.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other", "release-elsewhere", "release-file", "release-folder",
                                            "release-link", "release-running"}));
  EXPECT_EQ(base::ReadTestFile(dir.Join("elsewhere/keep")), "precious");
  EXPECT_TRUE(base::Exists(dir.Join("elsewhere/complete")));
  // No "updates" folder at all: nothing happens.
  base::TempDir empty;
  CleanCompleted(empty.path());
}

// The port flag is matched with any number of leading dashes, even none, and with its value taken
// either after "=" or from the next argument. The same goes for update-ready, including a trailing
// port with no value. No-browser never takes the next argument. "--portal" and "--Port" stay,
// because the match is exact and case-sensitive.
TEST(RestartArgumentsTest, DropsPortUpdateReadyAndNoBrowser) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{"--data-dir", "/x", "-port", "5000", "--update-ready=/t/v", "--no-browser", "--once"},
       {"--data-dir", "/x", "--once"}},
      {{"--port=5000", "next"}, {"next"}},
      {{"--once", "--port"}, {"--once"}},
      {{"---update-ready", "/t/v", "--once"}, {"--once"}},
      {{"--no-browser=true", "-no-browser", "x"}, {"x"}},
      {{"--portal", "--Port", "1"}, {"--portal", "--Port", "1"}},
      {{"port", "5000"}, {}},
      {{"--no-browser", "value-stays"}, {"value-stays"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = c.want;
    // Every result ends with the given port and an explicit no-browser=false.
    want.insert(want.end(), {"--port", "43187", "--no-browser=false"});
    EXPECT_EQ(RestartArguments(c.args, 43187), want) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace corvellan::updates
