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

namespace {

// The compact form of JSON text: white space outside strings left out. Written through a pointer into a
// buffer of the input's size, since a long queue makes this text megabytes long.
std::string compact(std::string_view text) {
  std::string out(text.size(), '\0');
  char* to = out.data();
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      *to++ = c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '"') inString = true;
    *to++ = c;
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

}  // namespace

std::string statusText(const StatusSources& in) {
  // Members before "state" and after it; the state itself is the store's own encoding of it, made compact,
  // so that the queue's JSON form is written in one place only.
  json::Value before = json::Value::object();
  before["activity"] = syncer::activityValue(in.activity);
  before["backupBase"] = in.backupBase;
  before["backupFolder"] = in.backupFolder;
  before["borrowed"] = in.borrowed;
  before["cleanupPending"] = in.cleanupPending;
  before["completedThisSession"] = in.listed.completed;
  if (in.devices.empty()) {
    before["devices"] = nullptr;
  } else {
    json::Value devices = json::Value::array();
    for (const syncer::DeviceChoice& d : in.devices) {
      json::Value choice = json::Value::object();
      choice["root"] = d.Root;
      choice["label"] = d.Label;
      choice["suggested"] = d.Suggested;
      devices.push_back(std::move(choice));
    }
    before["devices"] = std::move(devices);
  }
  before["driveConnected"] = in.driveConnected;
  before["excludedCount"] = in.excludedCount;
  before["localMode"] = in.localMode;
  before["removedThisSession"] = in.listed.removed;
  before["siteMode"] = !in.siteURL.empty();
  before["siteURL"] = in.siteURL;
  before["startup"] = in.startup;

  json::Value after = json::Value::object();
  after["update"] = in.update;
  after["version"] = in.version;
  if (in.volumes.empty()) {
    after["volumes"] = nullptr;
  } else {
    after["volumes"] = in.volumes;
  }

  std::string head = json::Encode(before);
  std::string tail = json::Encode(after);
  std::string state = compact(syncer::encodeState(in.state));
  std::string out;
  out.reserve(head.size() + state.size() + tail.size() + 16);
  out.append(head, 0, head.size() - 1);
  out += ",\"state\":";
  out += state;
  out += ',';
  out.append(tail, 1);
  return out;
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

bool Server::startupEnabled() { return desktop::StartupEnabled(*FS); }

void Server::status(const Request&, Response& w) {
  w.status = 200;
  writeJSONText(w, statusText(statusSources()));
}

}  // namespace corvellan::web
