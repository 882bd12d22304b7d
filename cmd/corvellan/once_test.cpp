// The one-shot mode of the built program with the real rclone delivering into a local folder.
#include <nlohmann/json.hpp>

#include "cmd/corvellan/testing/program.h"
#include "internal/base/crypto.h"

namespace corvellan::app::testing {
namespace {

// What a file holds, short enough to print: its size and digest.
std::string Digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + base::Sha256Hex(bytes).substr(0, 16);
}

// Every regular file under `root` with its digest, by relative path; names beginning with a dot are listed
// only when `hidden` is set.
std::map<std::string, std::string> Tree(const std::string& root, bool hidden = true, const std::string& rel = "") {
  std::map<std::string, std::string> out;
  for (const std::string& name : Names(rel.empty() ? root : base::JoinPath(root, rel))) {
    if (!hidden && name[0] == '.') continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    auto info = base::Lstat(base::JoinPath(root, path));
    if (!info.ok()) continue;
    if (info->IsDir()) {
      out.merge(Tree(root, hidden, path));
    } else {
      out[path] = Digest(base::ReadTestFile(base::JoinPath(root, path)));
    }
  }
  return out;
}

class OnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = box.dir.Join("rec");
    dest = box.dir.Join("dest");
    data = box.dir.Join("data");
    MakeRecorder(recorder, {{"RECORDER/a.wav", base::TestBytes(70000, 1)},
                            {"RECORDER/FOLDER_A/b.MP3", base::TestBytes(1234, 2)},
                            {"RECORDER/c.wav", ""},
                            {"RECORDER/notes.txt", "not audio"},
                            {"MUSIC/song.mp3", base::TestBytes(500, 3)}});
  }

  std::vector<std::string> Args(bool trusted, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--site=", "--local-destination", dest, "--data-dir", data, "--once"};
    if (trusted) args.push_back("--trusted-computer");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Sandbox box;
  std::string recorder, dest, data;
};

TEST_F(OnceTest, DeliversOnBorrowedAndTrustedComputers) {
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "borrowed");
    base::Ignore(base::Remove(data), "absent in the first case");
    base::RemoveTree(data);
    base::RemoveTree(dest);
    auto before = Tree(recorder);

    Outcome r = box.Run(Args(trusted, {"--source", recorder}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Cópias e envios verificados.\n");
    EXPECT_EQ(r.err, "");

    // Every recording of RECORDER arrived, byte for byte, and nothing else.
    std::map<std::string, std::string> expected;
    for (const char* path : {"RECORDER/a.wav", "RECORDER/FOLDER_A/b.MP3", "RECORDER/c.wav"}) {
      expected[path] = before[path];
    }
    EXPECT_EQ(Tree(dest), expected);
    // The recorder is unchanged apart from the identity file at its root.
    before.erase(".corvellan.json");
    auto after = Tree(recorder);
    EXPECT_EQ(after.erase(".corvellan.json"), 1u);
    EXPECT_EQ(after, before);
    if (trusted) {
      EXPECT_TRUE(base::Exists(data + "/state.json"));
      EXPECT_TRUE(base::Exists(data + "/diagnostics.json"));
    } else {
      EXPECT_EQ(Names(data), (std::vector<std::string>{"app.lock", "recorder.json"}));
    }

    // A second run delivers nothing twice.
    Outcome again = box.Run(Args(trusted));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Cópias e envios verificados.\n");
    EXPECT_EQ(Tree(dest), expected);
    if (!trusted) {
      EXPECT_EQ(Names(data), (std::vector<std::string>{"app.lock", "recorder.json"}));
    }
  }
}

// A script trusts the one-shot run's status, so a data directory that a running instance holds must not
// read as a finished run: the run ends with status 1, says why, and delivers nothing. The running
// instance is not disturbed.
TEST_F(OnceTest, DataDirectoryHeldByAnotherInstance) {
  pid_t first = box.Start({"--site=", "--local-destination", dest, "--data-dir", data, "--no-browser", "--port=0"});
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Sandbox::Locked(data); }));

  Outcome r = box.Run(Args(false, {"--source", recorder, "--no-browser"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Corvellan: outra instância já está usando este diretório de dados: " + data + "\n");
  EXPECT_TRUE(Tree(dest).empty());

  EXPECT_TRUE(Sandbox::Locked(data));
  Sandbox::Terminate(first);
  EXPECT_EQ(box.Wait(first).status, 0);
}

// A source folder, unlike a FAT recorder, can hold names with control characters, and a name may even hold
// the look-alike symbol that rclone shows in place of one. Each arrives once under its own name.
TEST_F(OnceTest, NamesWithControlCharactersAreDeliveredOnce) {
  MakeRecorder(recorder, {{"RECORDER/ctl\x01x.mp3", base::TestBytes(3000, 4)},
                          {"RECORDER/tab\tx.mp3", base::TestBytes(2000, 5)},
                          {"RECORDER/sym\u2401x.mp3", base::TestBytes(1000, 6)},
                          {"RECORDER/pasta\x1f/d.mp3", base::TestBytes(500, 7)}});
  auto before = Tree(recorder + "/RECORDER");
  before.erase("notes.txt");
  std::map<std::string, std::string> expected;
  for (const auto& [name, digest] : before) expected["RECORDER/" + name] = digest;

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    Outcome r = box.Run(Args(true, {"--source", recorder}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Cópias e envios verificados.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Tree(dest), expected);
  }
}

TEST_F(OnceTest, NoRecorder) {
  Outcome r = box.Run(Args(false));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corvellan: nenhum gravador cadastrado\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(OnceTest, RegisteredButAbsentRecorder) {
  ASSERT_EQ(box.Run(Args(false, {"--source", recorder})).status, 0);
  ASSERT_EQ(::rename(recorder.c_str(), (recorder + ".away").c_str()), 0);
  Outcome r = box.Run(Args(false));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cópias e envios verificados.\n");
}

// A job outside RECORDER (from a queue that had the wider scope) is never delivered and keeps the run from
// counting as done.
TEST_F(OnceTest, PendingOutsideRecorder) {
  ASSERT_EQ(box.Run(Args(true, {"--source", recorder})).status, 0);
  auto state = nlohmann::json::parse(base::ReadTestFile(data + "/state.json"));
  nlohmann::json job = state["jobs"][0];
  job["id"] = std::string(64, 'e');
  job["path"] = "MUSIC/song.mp3";
  job["status"] = "pending";
  job["remotePath"] = "";
  state["jobs"].push_back(job);
  base::WriteTestFile(data + "/state.json", state.dump(2));

  Outcome r = box.Run(Args(true));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corvellan: a fila ainda possui envios pendentes\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(OnceTest, DeliveryFailureKeepsTheJob) {
  base::WriteTestFile(dest, "a file where the folder should be");
  Outcome r = box.Run(Args(true, {"--source", recorder}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Corvellan: rclone não concluiu", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  auto state = nlohmann::json::parse(base::ReadTestFile(data + "/state.json"));
  int failed = 0;
  for (const auto& job : state["jobs"]) {
    EXPECT_EQ(job["status"], "pending");
    if (job.contains("error") && !job["error"].get<std::string>().empty()) {
      ++failed;
      EXPECT_EQ(job["attempts"], 1);
    }
  }
  EXPECT_EQ(failed, 1);
}

// A queue file that lost its jobs leaves local copies that no job names. They may be the only copies of
// recordings that were never delivered (the recorder may have been cleared since), so a borrowed computer
// keeps them and the run says where they are instead of counting as done. A start that refuses the queue
// leaves the data directory as it found it.
TEST_F(OnceTest, CopiesOfAQueueThatLostItsJobsAreKept) {
  base::WriteTestFile(dest, "a file where the folder should be");
  Outcome first = box.Run(Args(false, {"--source", recorder}));
  ASSERT_EQ(first.status, 1) << first.err;
  const auto blobs = Tree(data + "/blobs");
  ASSERT_EQ(blobs.size(), 3u);
  ASSERT_EQ(::rename(recorder.c_str(), (recorder + ".away").c_str()), 0);
  base::WriteTestFile(data + "/state.json", R"({"version":1,"jobs":[]})");

  Outcome r = box.Run(Args(false));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Corvellan: 3 cópias locais sem entrada na fila foram mantidas em " + data +
                       "/blobs; preserve-as antes de recuperar\n");
  EXPECT_EQ(Tree(data + "/blobs"), blobs);

  base::WriteTestFile(data + "/state.json", "null");
  base::WriteTestFile(data + "/recorder.json",
                      R"({"recorderId":")" + std::string(48, 'a') + R"(","destination":"/outro/destino"})");
  const auto before = Tree(data);
  Outcome refused = box.Run(Args(false));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Corvellan: o destino local precisa ser o mesmo desta fila; escolha outro --data-dir para mudar\n");
  EXPECT_EQ(Tree(data), before);
}

// Recordings large enough that a copy can be interrupted.
class InterruptTest : public OnceTest {
 protected:
  void SetUp() override {
    OnceTest::SetUp();
    std::string chunk = base::TestBytes(1 << 20, 7);
    for (int i = 0; i < 2; ++i) {
      std::string path = recorder + "/RECORDER/big" + std::to_string(i) + ".wav";
      base::File file = *base::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (int k = 0; k < 150; ++k) {
        chunk[0] = static_cast<char>(k);
        chunk[1] = static_cast<char>(i);
        ASSERT_TRUE(file.WriteAll(chunk).ok());
      }
      ASSERT_TRUE(file.Close().ok());
      ASSERT_TRUE(base::SetModTime(path, ::time(nullptr) - 3600, 0).ok());
    }
    recordings = Tree(recorder + "/RECORDER");
    recordings.erase("notes.txt");
  }

  // Delivered recordings by name (under RECORDER) with their bytes, hidden names aside.
  std::map<std::string, std::string> Delivered() { return Tree(dest + "/RECORDER", false); }

  // True when a copy into the destination has begun: a file of the destination is still short.
  bool Copying(const std::string& folder = "") {
    std::string dir = folder.empty() ? dest : folder;
    for (const std::string& name : Names(dir)) {
      auto info = base::Lstat(base::JoinPath(dir, name));
      if (!info.ok()) continue;
      if (info->IsDir() && Copying(base::JoinPath(dir, name))) return true;
      if (info->IsRegular() && info->size > 0 && info->size < (int64_t{150} << 20)) {
        if (name.find("big") != std::string::npos || name[0] == '.') return true;
      }
    }
    return false;
  }

  std::map<std::string, std::string> recordings;
};

TEST_F(InterruptTest, SigtermDuringStaging) {
  pid_t pid = box.Start(Args(false, {"--source", recorder}));
  ASSERT_TRUE(Sandbox::WaitFor([&] {
    for (const auto& name : Names(data + "/blobs")) {
      if (name.rfind(".part-", 0) == 0) return Sandbox::Catching(pid, SIGTERM);
    }
    return false;
  }));
  ::kill(pid, SIGTERM);
  Outcome r = box.Wait(pid);
  EXPECT_EQ(r.status, 1);
  // The cancellation, after the relative path of the file whose staging it cut short (when it met the scan
  // between two files, alone).
  const std::string cancelled = "operação cancelada\n";
  EXPECT_EQ(r.err.rfind("Corvellan: ", 0), 0u) << r.err;
  ASSERT_GE(r.err.size(), cancelled.size());
  EXPECT_EQ(r.err.substr(r.err.size() - cancelled.size()), cancelled) << r.err;
  std::string path = r.err.substr(11, r.err.size() - 11 - cancelled.size());
  if (!path.empty()) {
    EXPECT_EQ(path.rfind("RECORDER/", 0), 0u) << r.err;
    EXPECT_EQ(path.substr(path.size() - 2), ": ") << r.err;
  }
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  for (const auto& name : Names(data + "/blobs")) EXPECT_NE(name.rfind(".part-", 0), 0u) << name;
  for (const auto& [name, bytes] : Delivered()) EXPECT_EQ(bytes, recordings[name]) << name;
}

TEST_F(InterruptTest, SigtermDuringDelivery) {
  pid_t pid = box.Start(Args(false, {"--source", recorder}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Copying(); }, std::chrono::seconds(60)));
  ::kill(pid, SIGTERM);
  Outcome r = box.Wait(pid);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corvellan: operação cancelada\n");
  // No partial copy anywhere: what is at the destination is whole.
  for (const auto& [name, bytes] : Tree(dest)) EXPECT_EQ(bytes, recordings[name.substr(9)]) << name;
  for (const auto& name : Names(data + "/blobs")) EXPECT_NE(name.rfind(".part-", 0), 0u) << name;

  // The next run finishes the work.
  Outcome again = box.Run(Args(false));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Delivered(), recordings);
}

TEST_F(InterruptTest, SigkillThenRerun) {
  for (int round = 0; round < 2; ++round) {
    pid_t pid = box.Start(Args(false, round == 0 ? std::vector<std::string>{"--source", recorder}
                                                 : std::vector<std::string>{}));
    bool copying = Sandbox::WaitFor([&] { return Copying(); }, std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    box.Wait(pid);
    if (!copying) break;  // it finished first: nothing left to interrupt
  }
  Outcome r = box.Run(Args(false));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Cópias e envios verificados.\n");
  // Nothing lost, nothing twice, the recorder untouched.
  EXPECT_EQ(Delivered(), recordings);
  auto now = Tree(recorder + "/RECORDER");
  now.erase("notes.txt");
  EXPECT_EQ(now, recordings);
  EXPECT_EQ(Names(data), (std::vector<std::string>{"app.lock", "recorder.json"}));
}

}  // namespace
}  // namespace corvellan::app::testing
