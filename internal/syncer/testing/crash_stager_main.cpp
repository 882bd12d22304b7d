// A stager made to be killed: opens the store of a data directory and runs one scan of a recorder into it,
// as a pass of the device loop does. The crash-consistency test starts it, kills it with SIGKILL at chosen
// points and then checks what it left behind.
//
//   crash_stager DATA_DIR RECORDER_ROOT quick|thorough [KILL_AT_READ]
//
// With KILL_AT_READ > 0 the program kills itself at that step of its recording reads (the fingerprint, each
// chunk of a full hash, each chunk of a copy), so that a kill in the middle of a copy does not depend on
// timing. On a run to the end it prints "reads N found F staged S" and exits with 0; a failed scan prints
// its error on standard error and exits with 1.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/context.h"
#include "internal/syncer/scan.h"
#include "internal/syncer/staging.h"
#include "internal/syncer/store.h"

namespace {

using namespace corvellan;

int run(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: crash_stager DATA_DIR RECORDER_ROOT quick|thorough [KILL_AT_READ]\n");
    return 2;
  }
  const std::string dataDir = argv[1];
  const std::string root = argv[2];
  const std::string mode = argv[3];
  if (mode != "quick" && mode != "thorough") {
    std::fprintf(stderr, "crash_stager: unknown mode %s\n", mode.c_str());
    return 2;
  }
  const int64_t killAt = argc == 5 ? std::strtoll(argv[4], nullptr, 10) : 0;

  int64_t reads = 0;
  syncer::SetReadHookForTesting([&reads, killAt](syncer::ReadStep, const std::string&, int64_t) {
    ++reads;
    if (killAt > 0 && reads == killAt) ::raise(SIGKILL);
  });

  auto store = syncer::OpenStore(dataDir);
  if (!store.ok()) {
    std::fprintf(stderr, "crash_stager: %s\n", store.error().Message().c_str());
    return 1;
  }
  syncer::ScanCache seen;
  auto quiet = [](const std::string&) {};
  const base::Context ctx = base::Context::Background();
  syncer::ScanResult result = mode == "thorough" ? syncer::Scan(ctx, **store, root, seen, quiet)
                                                 : syncer::ScanQuick(ctx, **store, root, seen, quiet);
  if (result.error) {
    std::fprintf(stderr, "crash_stager: %s\n", result.error.Message().c_str());
    return 1;
  }
  std::printf("reads %lld found %d staged %d\n", static_cast<long long>(reads), result.found, result.staged);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
