// Start-up of the built program: options, profile, data directory, instance lock, left-overs and the checks
// of the stored destination.
#include <sys/stat.h>

#include "cmd/corvellan/testing/program.h"

namespace corvellan::app::testing {
namespace {

using ::testing::HasSubstr;

// The version is printed and the run returns before the configuration folder is looked up or any
// data directory is made, so the sandbox's home and configuration folders stay untouched.
TEST(ProgramTest, Version) {
  Sandbox box;
  Outcome r = box.Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.0.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Names(box.home).empty());
  EXPECT_FALSE(base::Exists(box.config));
}

TEST(ProgramTest, OptionErrorsAndHelp) {
  // `status` is the exit code, and `err` is a piece of text expected somewhere in stderr; an empty
  // `err` matches any output.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--nope"}, 2, "-nope"},
      {{"-port"}, 2, "-port"},
      {{"--port=43x"}, 2, "43x"},
      {{"--port", "99999999999999999999"}, 2, "99999999999999999999"},
      {{"--once=talvez"}, 2, "talvez"},
      {{"---once"}, 2, "---once"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--version=false", "-help"}, 0, ""},
  };
  for (const auto& c : cases) {
    Sandbox box;
    Outcome r = box.Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // The usage listing names every option with its text.
    EXPECT_THAT(r.err, HasSubstr("-local-destination string"));
    EXPECT_THAT(r.err, HasSubstr("porta local do painel; 0 escolhe uma porta livre"));
    if (c.status == 2) {
      // An option error prints exactly one line, then the usage, which starts with "Uso" right
      // after the first newline; help prints only the usage.
      EXPECT_EQ(r.err.find("Uso"), r.err.find('\n') + 1) << "one error line, then the usage";
    }
    // Help and option errors end the run while the options are parsed, which comes before the data
    // directory is made, so no configuration folder appears.
    EXPECT_FALSE(base::Exists(box.config));
  }
}

// When the first argument is --finish-update, the update helper handles the run before the options
// are parsed; status 1 shows that it handled it and reported an error, and nothing is printed or
// created.
TEST(ProgramTest, FinishUpdateIsClaimed) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--finish-update"},
                                        {"--finish-update", "/tmp/task.json"},
                                        {"--finish-update", "--version"}}) {
    Sandbox box;
    Outcome r = box.Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(base::Exists(box.config));
  }
  // Only the first argument counts.
  Sandbox box;
  // Here --finish-update is not the first argument, so the helper does not claim the run, and the
  // normal start-up prints the version.
  Outcome r = box.Run({"--version", "x", "--finish-update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.0.0\n");
}

TEST(ProgramTest, StartupFailureIsOneLine) {
  Sandbox box;
  // The default site is still set, so adding a local destination breaks the rule of site or
  // destination, and the run is refused after the lock is taken.
  Outcome r = box.Run({"--local-destination", box.dir.Join("dest")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Corvellan: escolha site ou destino local\n");
  EXPECT_EQ(r.out, "");
  // The lock was released: the same data directory starts again at once.
  EXPECT_FALSE(Sandbox::Locked(box.config + "/Corvellan"));
  // The refusal also removes the blob folder that opening the store created, because that folder
  // did not exist before; left-overs are not swept yet, so only app.lock remains.
  EXPECT_EQ(Names(box.config + "/Corvellan"), std::vector<std::string>{"app.lock"});
}

// With no options but a free port (the default one may be taken on a shared machine): site mode at the
// default address, borrowed, in the Corvellan folder of the user's configuration folder; SIGTERM ends it in
// order with status 0.
TEST(ProgramTest, DefaultsThenSigterm) {
  Sandbox box;
  std::string data = box.config + "/Corvellan";
  pid_t pid = box.Start({"--port=0"});
  // Start returns before the child reaches the instance lock, so the test waits until the lock is
  // held before it checks the files.
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Sandbox::Locked(data); }));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // MkdirAll creates the data directory with mode 0700, and the lock file is opened with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/app.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::Exists(data + "/diagnostics.json"));  // borrowed: diagnostics stay in memory
  // The signal handler writes to a pipe, the watcher thread cancels the context, the mode returns,
  // and Main runs the deferred steps, which release the lock and close the borrowed store.
  Sandbox::Terminate(pid);
  Outcome r = box.Wait(pid);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Sandbox::Locked(data));
  // The borrowed clean-up left only the lock file.
  EXPECT_EQ(Names(data), std::vector<std::string>{"app.lock"});
}

TEST(ProgramTest, Profile) {
  struct Case {
    // `ini` is the profile installed beside the copied binary. `folder` is the data folder it
    // selects, `trusted` means diagnostics.json is written, and `archive` means the personal
    // archive under Music was made.
    std::string ini;
    std::vector<std::string> extra;
    std::string folder;
    bool trusted;
    bool archive;
    std::string error;
  } cases[] = {
      {"", {}, "Corvellan", false, false, ""},
      {"KeepRecordings=1\n", {}, "Corvellan", false, false, ""},
      {"Personal=1\n", {}, "Corvellan-Pessoal", true, false, ""},
      {"Personal=1\r\nKeepRecordings=1\r\n", {}, "Corvellan-Pessoal", true, true, ""},
      {"Personal=1\n", {"--trusted-computer=false"}, "Corvellan-Pessoal", false, false, ""},
      {"Personal=1\nKeepRecordings=1\n", {"--trusted-computer=0"}, "Corvellan-Pessoal", false, false,
       "Corvellan: cópia permanente só pode ser ativada no computador pessoal\n"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    std::string binary = box.InstallCopy("p", c.ini);
    std::string recorder = box.dir.Join("rec");
    MakeRecorder(recorder, {{"RECORDER/a.wav", "aaaa"}});
    // The empty --site= clears the default site, so the local destination is accepted; --once
    // keeps each run short.
    std::vector<std::string> args = {"--site=", "--local-destination", box.dir.Join("dest"), "--source", recorder,
                                     "--once"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = box.Run(args, binary);
    std::string data = box.config + "/" + c.folder;
    SCOPED_TRACE(c.ini);
    // The lock file stays after exit in every case, including the refused one.
    EXPECT_TRUE(base::Exists(data + "/app.lock"));
    EXPECT_EQ(base::Exists(data + "/diagnostics.json"), c.trusted);
    EXPECT_EQ(base::Exists(box.home + "/Music/Corvellan"), c.archive);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "Cópias e envios verificados.\n");
    } else {
      // Turning off the trusted computer while the profile keeps recordings is refused, and the
      // expected table shows that neither diagnostics nor the archive appear then.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.error);
    }
  }
}

TEST(ProgramTest, SecondInstance) {
  Sandbox box;
  std::string data = box.dir.Join("data");
  std::vector<std::string> args = {"--site=", "--local-destination", box.dir.Join("dest"), "--data-dir", data,
                                   "--no-browser", "--port=0"};
  pid_t first = box.Start(args);
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Sandbox::Locked(data); }));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return base::Exists(data + "/panel.url"); }));
  std::string address = base::ReadTestFile(data + "/panel.url");

  // The lock is held and --no-browser is given, so this run ends at once with status 0 and opens
  // nothing.
  Outcome quiet = box.Run(args);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_TRUE(box.Calls("xdg-open").empty());

  // Without --no-browser, the second run reads panel.url and opens the address that the first
  // instance wrote; the sandbox records the xdg-open call.
  Outcome second = box.Run({"--data-dir", data});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out + second.err, "");
  ASSERT_TRUE(Sandbox::WaitFor([&] { return !box.Calls("xdg-open").empty(); }));
  EXPECT_EQ(box.Calls("xdg-open"), (std::vector<std::vector<std::string>>{{address}}));

  Sandbox::Terminate(first);
  Outcome r = box.Wait(first);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(base::Exists(data + "/panel.url"));  // borrowed: nothing of the panel is left
}

TEST(ProgramTest, SecondInstanceWithoutPanelAddress) {
  Sandbox box;
  std::string data = box.dir.Join("data");
  pid_t first = box.Start({"--site=", "--local-destination", box.dir.Join("dest"), "--data-dir", data,
                           "--no-browser", "--port=0"});
  ASSERT_TRUE(Sandbox::WaitFor([&] { return base::Exists(data + "/panel.url"); }));
  ASSERT_TRUE(base::Remove(data + "/panel.url").ok());
  // With panel.url gone, the read fails, no browser opens, and the second instance still ends
  // quietly with status 0.
  Outcome second = box.Run({"--data-dir", data});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out + second.err, "");
  Sandbox::Terminate(first);
  EXPECT_EQ(box.Wait(first).status, 0);
}

TEST(ProgramTest, LeftoversByPrefix) {
  Sandbox box;
  // Pattern characters in the data directory's own path are taken literally.
  std::string data = box.dir.Join("dados [x]*?");
  // A name is removed only if it starts with a prefix: ".rclone-" or ".corvellan-" at the top
  // level, or ".part-" inside blobs. So ".rclone", "x.rclone-" and "blobs/.part" do not match.
  for (const char* name : {".rclone-config", ".rclone-", ".corvellan-123", "blobs/.part-1", ".rclone",
                           ".corvellanX", "blobs/.part", "x.rclone-", ".rclone-full/keep", "blobs/keep"}) {
    base::WriteTestFile(base::JoinPath(data, name), "x");
  }
  ASSERT_TRUE(base::MkdirAll(data + "/.corvellan-empty", 0700).ok());
  base::WriteTestFile(box.dir.Join("dados x") + "/.rclone-other", "x");  // what a glob would also match

  MakeRecorder(box.dir.Join("rec"), {{"RECORDER/a.wav", "aaaa"}});
  Outcome r = box.Run({"--site=", "--local-destination", box.dir.Join("dest"), "--data-dir", data, "--source",
                       box.dir.Join("rec"), "--once", "--trusted-computer"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* gone : {".rclone-config", ".rclone-", ".corvellan-123", "blobs/.part-1", ".corvellan-empty"}) {
    EXPECT_FALSE(base::Exists(base::JoinPath(data, gone))) << gone;
  }
  // The test expects the content of a folder with a matching name (".rclone-full") to be kept,
  // while the empty matching folder ".corvellan-empty" is removed.
  for (const char* kept : {".rclone", ".corvellanX", "blobs/.part", "x.rclone-", ".rclone-full/keep", "blobs/keep"}) {
    EXPECT_TRUE(base::Exists(base::JoinPath(data, kept))) << kept;
  }
  EXPECT_TRUE(base::Exists(box.dir.Join("dados x") + "/.rclone-other"));
}

TEST(ProgramTest, StoredDestinationMustAgree) {
  Sandbox box;
  std::string data = box.dir.Join("data");
  MakeRecorder(box.dir.Join("rec"), {{"RECORDER/a.wav", "aaaa"}});
  std::vector<std::string> base = {"--site=", "--data-dir", data, "--trusted-computer", "--once"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  };
  // The first run registers the recorder with the local folder, and the queue stores that folder
  // as its destination.
  ASSERT_EQ(box.Run(with({"--local-destination", box.dir.Join("dest"), "--source", box.dir.Join("rec")})).status, 0);

  // With no local destination and the default site cleared, the stored value is a plain path, not
  // a "corvellan:" or "site:" destination, so the queue is refused.
  Outcome drive = box.Run(with({}));
  EXPECT_EQ(drive.status, 1);
  EXPECT_EQ(drive.err,
            "Corvellan: esta fila usa um destino local; reabra com --local-destination ou escolha outro --data-dir\n");
  // Leaving out --site= brings back the default site; no local folder is given, so the stored
  // local destination is refused the same way.
  Outcome site = box.Run({"--data-dir", data, "--trusted-computer", "--once"});
  EXPECT_EQ(site.err, drive.err);
  Outcome other = box.Run(with({"--local-destination", box.dir.Join("elsewhere")}));
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            "Corvellan: o destino local precisa ser o mesmo desta fila; escolha outro --data-dir para mudar\n");
  // Here the default site and a local folder are both set, so the rule of site or destination
  // fails before the stored destination is compared.
  Outcome both = box.Run({"--data-dir", data, "--local-destination", box.dir.Join("dest"), "--once"});
  EXPECT_EQ(both.err, "Corvellan: escolha site ou destino local\n");

  // The same folder, written another way, is the same destination.
  Outcome same = box.Run(with({"--local-destination", box.dir.Join("x/../dest/")}));
  EXPECT_EQ(same.status, 0) << same.err;
}

}  // namespace
}  // namespace corvellan::app::testing
