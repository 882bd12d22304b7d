#include <string>
#include <utility>

#include "internal/desktop/desktop.h"
#include "internal/syncer/volumes.h"
#include "internal/updates/manager.h"
#include "internal/web/server.h"
#include "internal/web/status.h"

namespace corvellan::web {

namespace json = base::json;

// Without an update manager the phase stays empty (a manager's idle phase reads "idle").
json::Value emptyUpdateValue() {
  json::Value v = json::Value::object();
  v["available"] = false;
  v["supported"] = false;
  v["phase"] = "";
  v["percent"] = 0;
  return v;
}

StatusParts listedJobs(const syncer::Store& store, std::vector<syncer::Job> jobs, bool borrowed) {
  StatusParts out;
  out.jobs.reserve(jobs.size());
  for (syncer::Job& job : jobs) {
    if (!store.InScope(job.path)) continue;
    // A borrowed computer keeps finished jobs only in memory; the page shows them as counts.
    if (borrowed && job.status == syncer::kStatusUploaded) {
      ++out.completed;
      continue;
    }
    if (borrowed && job.status == syncer::kStatusRemoved) {
      ++out.removed;
      continue;
    }
    out.jobs.push_back(std::move(job));
  }
  return out;
}

json::Value statusValue(const StatusSources& in) {
  json::Value v = json::Value::object();
  v["activity"] = syncer::activityValue(in.activity);
  v["backupBase"] = in.backupBase;
  v["backupFolder"] = in.backupFolder;
  v["borrowed"] = in.borrowed;
  v["cleanupPending"] = in.cleanupPending;
  v["completedThisSession"] = in.listed.completed;
  if (in.devices.empty()) {
    v["devices"] = nullptr;
  } else {
    json::Value devices = json::Value::array();
    for (const syncer::DeviceChoice& d : in.devices) {
      json::Value choice = json::Value::object();
      choice["root"] = d.Root;
      choice["label"] = d.Label;
      choice["suggested"] = d.Suggested;
      devices.push_back(std::move(choice));
    }
    v["devices"] = std::move(devices);
  }
  v["driveConnected"] = in.driveConnected;
  v["excludedCount"] = in.excludedCount;
  v["localMode"] = in.localMode;
  v["removedThisSession"] = in.listed.removed;
  v["siteMode"] = !in.siteURL.empty();
  v["siteURL"] = in.siteURL;
  v["startup"] = in.startup;
  v["state"] = syncer::stateValue(in.state);
  v["update"] = in.update;
  v["version"] = in.version;
  if (in.volumes.empty()) {
    v["volumes"] = nullptr;
  } else {
    v["volumes"] = in.volumes;
  }
  return v;
}

StatusSources Server::statusSources() {
  StatusSources in;
  syncer::Store& store = *Engine->Store;
  in.state = store.Snapshot();
  in.listed = listedJobs(store, std::move(in.state.jobs), store.Borrowed());
  in.state.jobs = std::move(in.listed.jobs);
  in.listed.jobs.clear();

  syncer::Rclone& hub = *Engine->Remote;
  in.localMode = hub.LocalOnly;
  std::string site = hub.Site ? hub.Site->Endpoint() : std::string();
  if (!site.empty()) {
    in.siteURL = site;
    in.driveConnected = hub.Site->Connected();
  } else if (hub.LocalOnly) {
    in.driveConnected = true;
  } else {
    in.driveConnected = hub.Vault && hub.Vault->Load().ok();
  }
  in.update = updateValue();

  in.backupFolder = store.BackupFolder();
  in.backupBase = store.PersonalArchive();
  in.activity = Engine->Activity();
  in.volumes = syncer::Volumes();
  in.devices = syncer::DeviceChoices();
  in.startup = startupEnabled();
  in.version = Version;
  in.borrowed = store.Borrowed();
  in.cleanupPending = store.CleanupPending();
  in.excludedCount = store.ExcludedCount();
  return in;
}

base::json::Value Server::updateValue() {
  if (!Updater) return emptyUpdateValue();
  return updates::stateValue(Updater->State());
}

bool Server::startupEnabled() { return desktop::StartupEnabled(); }

void Server::status(const Request&, Response& w) {
  w.status = 200;
  writeJSON(w, statusValue(statusSources()));
}

}  // namespace corvellan::web
