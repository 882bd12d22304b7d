/*
 * Runs one pass: back up and scan an attached recorder, drain the delivery queue, then check the
 * jobs before printing the closing line.
 */
#include <cstdio>

#include "cmd/corvellan/app.h"
#include "internal/syncer/backup.h"
#include "internal/syncer/scan.h"

namespace corvellan::app {

base::Error RunOnce(App& app) {
  std::string root = app.engine->Root();
  // With no recorder attached, only the queue already stored is delivered.
  if (!root.empty()) {
    syncer::BackupResult backup = syncer::BackupRecorder(app.ctx, *app.store, root, true);
    if (backup.error) return backup.error;
    syncer::ScanCache seen;
    syncer::ScanResult scan = syncer::Scan(app.ctx, *app.store, root, seen, [](const std::string&) {});
    if (scan.error) return scan.error;
  }
  for (;;) {
    syncer::QueueStep step = syncer::ProcessOne(app.ctx, *app.store, *app.hub);
    if (step.error) return step.error;
    // The loop ends when ProcessOne finds nothing to attempt, and any error stops the run.
    if (!step.attempted) break;
  }
  syncer::State state = app.store->Snapshot();
  bool removed = false;
  for (const auto& job : state.jobs) {
    // A single unfinished job fails the run, so a zero status means every job completed.
    if (!job.Completed()) return base::Error::New("a fila ainda possui envios pendentes");
    if (job.status == syncer::kStatusRemoved) removed = true;
  }
  // No recorder is attached and none is registered, so there was nothing to deliver.
  if (root.empty() && state.config.recorderId.empty()) return base::Error::New("nenhum gravador cadastrado");
  // Copies that no job names stay on a borrowed computer, and a run that leaves them is not done.
  if (base::Error kept = app.store->KeptBlobs()) {
    app.keptBlobsReported = true;
    return kept;
  }
  std::puts(removed ? "Fila concluída. Áudios removidos pelo administrador foram omitidos; os originais foram "
                      "preservados."
                    : "Cópias e envios verificados.");
  std::fflush(stdout);
  return {};
}

}  // namespace corvellan::app
