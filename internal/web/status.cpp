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

namespace {

// Whether the page lists `job`. In the recorder-only scope a job outside the recorder's folder is counted in
// `excluded`; a borrowed computer keeps finished jobs only in memory, and the page shows them as counts.
bool listedJob(const syncer::Job& job, bool recorderOnly, bool borrowed, StatusParts& parts, int64_t& excluded) {
  if (recorderOnly && !syncer::InRecorder(job.path)) {
    ++excluded;
    return false;
  }
  if (borrowed && job.status == syncer::kStatusUploaded) {
    ++parts.completed;
    return false;
  }
  if (borrowed && job.status == syncer::kStatusRemoved) {
    ++parts.removed;
    return false;
  }
  return true;
}

}  // namespace

StatusParts listedJobs(const syncer::Store& store, std::vector<syncer::Job> jobs, bool borrowed) {
  StatusParts out;
  out.jobs.reserve(jobs.size());
  const bool recorderOnly = store.CurrentConfig().recorderOnly;
  int64_t excluded = 0;
  for (syncer::Job& job : jobs) {
    if (listedJob(job, recorderOnly, borrowed, out, excluded)) out.jobs.push_back(std::move(job));
  }
  return out;
}

namespace {

// The compact form of JSON text: white space outside strings left out. Done in place, since a long queue
// makes this text megabytes long.
std::string compact(std::string text) {
  char* to = text.data();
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
  text.resize(static_cast<size_t>(to - text.data()));
  return text;
}

}  // namespace

namespace {

std::string replyText(const StatusSources& in, std::string stateText) {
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
  // The state's text is the reply's bulk: the rest goes around it in its own buffer, whose spare room
  // (the white space just left out) usually holds it without a new allocation.
  std::string out = compact(std::move(stateText));
  head.back() = ',';
  head += "\"state\":";
  out.insert(0, head);
  out += ',';
  out.append(tail, 1);
  return out;
}

}  // namespace

std::string statusText(const StatusSources& in) {
  return replyText(in, in.stateText.empty() ? syncer::encodeState(in.state) : in.stateText);
}

StatusSources Server::statusSources() {
  StatusSources in;
  syncer::Store& store = *Engine->Store;
  // The queue is written out where it lies, in the same pass that picks the listed jobs and counts the
  // rest: a copy of a long history would cost more than the reply itself.
  const bool recorderOnly = store.CurrentConfig().recorderOnly;
  const bool borrowed = store.Borrowed();
  in.stateText = store.EncodeKept([&](const syncer::Job& job) {
    return listedJob(job, recorderOnly, borrowed, in.listed, in.excludedCount);
  });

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
  in.borrowed = borrowed;
  in.cleanupPending = store.CleanupPending();
  return in;
}

base::json::Value Server::updateValue() {
  if (!Updater) return emptyUpdateValue();
  return updates::stateValue(Updater->State());
}

bool Server::startupEnabled() { return desktop::StartupEnabled(*FS); }

void Server::status(const Request&, Response& w) {
  w.status = 200;
  StatusSources sources = statusSources();
  std::string state = std::move(sources.stateText);
  writeJSONText(w, replyText(sources, std::move(state)));
}

}  // namespace corvellan::web
