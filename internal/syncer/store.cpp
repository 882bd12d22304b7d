#include "internal/syncer/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/syncer/rename.h"
#include "internal/syncer/staging.h"

namespace corvellan::syncer {

namespace json = base::json;

namespace {

constexpr size_t kStateFileLimit = size_t{1} << 30;

json::Value configValue(const Config& c) {
  json::Value v = json::Value::object();
  if (c.recorderOnly) v["recorderOnly"] = true;
  v["recorderId"] = c.recorderId;
  v["recorderName"] = c.recorderName;
  v["lastRoot"] = c.lastRoot;
  v["destination"] = c.destination;
  return v;
}

json::Value jobValue(const Job& j) {
  json::Value v = json::Value::object();
  v["recorderId"] = j.recorderId;
  if (!j.sourceFingerprint.empty()) v["sourceFingerprint"] = j.sourceFingerprint;
  v["id"] = j.id;
  v["path"] = j.path;
  v["sha256"] = j.sha256;
  v["md5"] = j.md5;
  v["size"] = j.size;
  if (!j.fileDate.empty()) v["fileDate"] = j.fileDate;
  v["destination"] = j.destination;
  v["status"] = j.status;
  if (!j.remotePath.empty()) v["remotePath"] = j.remotePath;
  v["attempts"] = j.attempts;
  v["nextAttempt"] = j.nextAttempt.Format();
  if (!j.error.empty()) v["error"] = j.error;
  return v;
}

Error decodeConfig(const json::Value& value, Config* c) {
  auto obj = json::Object::From(value, "config");
  if (!obj.ok()) return obj.error();
  if (Error err = obj->Get("recorderOnly", &c->recorderOnly)) return err;
  if (Error err = obj->Get("recorderId", &c->recorderId)) return err;
  if (Error err = obj->Get("recorderName", &c->recorderName)) return err;
  if (Error err = obj->Get("lastRoot", &c->lastRoot)) return err;
  return obj->Get("destination", &c->destination);
}

Error decodeJob(const json::Value& value, Job* j) {
  auto obj = json::Object::From(value, "job");
  if (!obj.ok()) return obj.error();
  for (auto [name, field] : {std::pair{"recorderId", &j->recorderId},
                             {"sourceFingerprint", &j->sourceFingerprint},
                             {"id", &j->id},
                             {"path", &j->path},
                             {"sha256", &j->sha256},
                             {"md5", &j->md5},
                             {"fileDate", &j->fileDate},
                             {"destination", &j->destination},
                             {"status", &j->status},
                             {"remotePath", &j->remotePath},
                             {"error", &j->error}}) {
    if (Error err = obj->Get(name, field)) return err;
  }
  if (Error err = obj->Get("size", &j->size)) return err;
  if (Error err = obj->Get("attempts", &j->attempts)) return err;
  std::string next;
  bool hasNext = obj->Find("nextAttempt") != nullptr;
  if (Error err = obj->Get("nextAttempt", &next)) return err;
  if (hasNext) {
    auto t = base::Time::Parse(next);
    if (!t.ok()) return Error::Wrap("job.nextAttempt", t.error());
    j->nextAttempt = *t;
  }
  return {};
}

Error decodeState(const json::Value& value, State* s) {
  auto obj = json::Object::From(value, "state");
  if (!obj.ok()) return obj.error();
  if (Error err = obj->Get("version", &s->version)) return err;
  if (const json::Value* config = obj->Find("config")) {
    if (Error err = decodeConfig(*config, &s->config)) return err;
  }
  if (const json::Value* jobs = obj->Find("jobs")) {
    if (!jobs->is_array()) return obj->TypeError("jobs", "list");
    s->jobs.clear();
    for (const auto& element : *jobs) {
      Job job;
      if (Error err = decodeJob(element, &job)) return err;
      s->jobs.push_back(std::move(job));
    }
  }
  return {};
}

bool validJob(const Job& j) {
  return base::IsHex(j.id, 32) && validRelativePath(j.path) && base::IsHex(j.sha256, 32) &&
         base::IsHex(j.md5, 16) && j.size >= 0 && !j.destination.empty() &&
         (j.status == kStatusPending || j.status == kStatusUploaded || j.status == kStatusRemoved);
}

}  // namespace

std::string encodeState(const State& state) {
  json::Value v = json::Value::object();
  v["version"] = state.version;
  v["config"] = configValue(state.config);
  json::Value jobs = json::Value::array();
  for (const Job& job : state.jobs) jobs.push_back(jobValue(job));
  v["jobs"] = std::move(jobs);
  return json::Encode(v, 2);
}

std::string encodeConfig(const Config& config) { return json::Encode(configValue(config)); }

Result<std::shared_ptr<Store>> OpenStore(const std::string& dir) {
  if (Error err = base::MkdirAll(base::JoinPath(dir, "blobs"), 0700)) return err;
  std::shared_ptr<Store> store(new Store(dir));
  State& state = store->state_;

  auto data = base::ReadFile(base::JoinPath(dir, "state.json"), kStateFileLimit);
  if (!data.ok() && !data.error().Has(base::Tag::kNotExist)) return data.error();
  if (data.ok()) {
    auto value = json::Parse(*data);
    Error err = value.ok() ? decodeState(*value, &state) : value.error();
    if (err) return Error::Wrap("estado local inválido; preserve state.json antes de recuperar", err);
    if (state.version != 1) return Error::New("versão de estado não suportada: " + std::to_string(state.version));
    for (const Job& job : state.jobs) {
      if (!validJob(job)) return Error::New("entrada inválida na fila; preserve state.json antes de recuperar");
    }
  }

  if (state.config.recorderId.empty()) {
    auto recorder = base::ReadFile(base::JoinPath(dir, "recorder.json"), kStateFileLimit);
    if (!recorder.ok()) {
      if (recorder.error().Has(base::Tag::kNotExist)) return store;
      return recorder.error();
    }
    Config config;
    auto value = json::Parse(*recorder);
    Error err = value.ok() ? decodeConfig(*value, &config) : value.error();
    if (err || !base::IsHex(config.recorderId, 24) || config.destination.empty()) {
      return Error::New("cadastro do gravador inválido; preserve recorder.json");
    }
    state.config = std::move(config);
  }
  return store;
}

State Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

Error Store::Update(const std::function<Error(State&)>& fn) {
  std::lock_guard lock(mu_);
  State working = state_;
  if (Error err = fn(working)) return err;
  if (Error err = persist(working)) return err;
  state_ = std::move(working);
  return {};
}

std::string Store::Blob(std::string_view sha256) const {
  return base::JoinPath(base::JoinPath(dir_, "blobs"), sha256);
}

Error Store::persist(const State& state) {
  const std::string statePath = base::JoinPath(dir_, "state.json");
  if (!borrowed_) return WritePrivate(statePath, encodeState(state));

  // A borrowed computer keeps no history: finished jobs whose copies are gone leave the file.
  State kept = state;
  kept.jobs.clear();
  for (const Job& job : state.jobs) {
    if (job.Completed() && !base::Exists(Blob(job.sha256))) continue;
    kept.jobs.push_back(job);
  }
  if (!kept.jobs.empty()) return WritePrivate(statePath, encodeState(kept));
  if (!state.config.recorderId.empty()) {
    if (Error err = WritePrivate(base::JoinPath(dir_, "recorder.json"), encodeConfig(state.config))) return err;
  }
  return base::RemoveIfExists(statePath);
}

Error WritePrivate(const std::string& path, std::string_view data) {
  const std::string dir = base::DirName(path);
  auto temp = base::TempFile::Create(dir, ".corvellan-");
  if (!temp.ok()) return temp.error();
  base::File& file = temp->file();
  if (Error err = file.Chmod(0600)) return err;
  if (Error err = file.WriteAll(data)) return err;
  if (Error err = file.Sync()) return err;
  if (Error err = file.Close()) return err;
  if (Error err = temp->RenameOnto(path)) return err;
  (void)base::SyncDir(dir);
  return {};
}

std::string RandomID() { return base::RandomHex(24); }

}  // namespace corvellan::syncer

// ---- Borrowed computer, blob clean-up and the personal archive ----

namespace corvellan::syncer {

namespace {

// Lexical relative path from `base` to `target` (both cleaned); fails when one is absolute and the other
// not, or when `base` climbs out through ".." elements that cannot be undone.
Result<std::string> relativePath(const std::string& from, const std::string& to) {
  std::string a = base::CleanPath(from), b = base::CleanPath(to);
  bool absA = !a.empty() && a[0] == '/', absB = !b.empty() && b[0] == '/';
  if (absA != absB) return Error::New("caminhos não comparáveis");
  if (a == b) return std::string(".");
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i && !(j - i == 1 && p[i] == '.')) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto pa = split(a), pb = split(b);
  size_t common = 0;
  while (common < pa.size() && common < pb.size() && pa[common] == pb[common]) ++common;
  std::string out;
  for (size_t i = common; i < pa.size(); ++i) {
    if (pa[i] == "..") return Error::New("caminhos não comparáveis");
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < pb.size(); ++i) {
    if (!out.empty()) out += "/";
    out += pb[i];
  }
  return out;
}

bool within(const std::string& from, const std::string& to) {
  auto rel = relativePath(from, to);
  return rel.ok() && *rel != ".." && rel->rfind("../", 0) != 0;
}

}  // namespace

bool overlap(const std::string& a, const std::string& b) { return within(a, b) || within(b, a); }

Error Store::SetBorrowed(bool borrowed) {
  std::lock_guard lock(mu_);
  borrowed_ = borrowed;
  return persist(state_);
}

bool Store::Borrowed() const {
  std::lock_guard lock(mu_);
  return borrowed_;
}

std::string Store::PersonalArchive() const {
  std::lock_guard lock(mu_);
  return personalDir_;
}

int Store::Pending() const {
  State state = Snapshot();
  int count = 0;
  for (const Job& job : state.jobs) {
    if (!job.Completed() && InScope(job.path)) ++count;
  }
  return count;
}

bool Store::CleanupPending() const {
  State state = Snapshot();
  for (const Job& job : state.jobs) {
    if (job.Completed() && base::Exists(Blob(job.sha256))) return true;
  }
  return false;
}

Error Store::CleanUploaded() {
  std::lock_guard blobLock(blobMu_);
  State state = Snapshot();
  std::set<std::string> needed;
  for (const Job& job : state.jobs) {
    if (!job.Completed()) needed.insert(job.sha256);
  }
  for (const Job& job : state.jobs) {
    if (!job.Completed() || needed.count(job.sha256) != 0) continue;
    if (Error err = base::RemoveIfExists(Blob(job.sha256))) return err;
  }
  return Update([](State&) { return Error(); });
}

Error Store::CloseBorrowed() {
  if (!Borrowed()) return {};
  if (Pending() > 0) return {};
  if (Error err = CleanUploaded()) return err;
  if (ExcludedCount() > 0) return {};
  if (Error err = base::RemoveIfExists(base::JoinPath(dir_, "state.json"))) return err;
  if (Error err = base::RemoveIfExists(base::JoinPath(dir_, "panel.url"))) return err;
  // Only an empty folder goes; anything left in it (even a stray temporary file) keeps it.
  ::rmdir(base::JoinPath(dir_, "blobs").c_str());
  return {};
}

Error Store::SetPersonalArchive(const std::string& dir) {
  std::string lastRoot;
  {
    std::lock_guard lock(mu_);
    if (borrowed_) return Error::New("cópia permanente só pode ser ativada no computador pessoal");
    lastRoot = state_.config.lastRoot;
  }
  auto abs = base::AbsPath(dir);
  if (!abs.ok()) return abs.error();
  if (overlap(*abs, dir_) || (!lastRoot.empty() && overlap(*abs, lastRoot))) {
    return Error::New("a biblioteca pessoal precisa ficar separada do gravador e da fila");
  }
  if (Error err = base::MkdirAll(*abs, 0700)) return err;
  if (Error err = WritePrivate(base::JoinPath(dir_, "personal-backup.json"), *abs)) return err;
  std::lock_guard lock(mu_);
  personalDir_ = *abs;
  return {};
}

Error Store::RestorePersonalArchive() {
  if (Borrowed()) return {};
  auto data = base::ReadFile(base::JoinPath(dir_, "personal-backup.json"), size_t{1} << 20);
  if (!data.ok()) {
    if (data.error().Has(base::Tag::kNotExist)) return {};
    return data.error();
  }
  return SetPersonalArchive(*data);
}

Error Store::RetainPersonal(const std::string& name, const Job& job) {
  if (!InScope(job.path)) return Error::New("arquivo fora de RECORDER; cópia pessoal bloqueada");
  std::string archive = PersonalArchive();
  if (archive.empty()) return {};
  if (!validRelativePath(name)) return Error::New("caminho da cópia pessoal inválido");
  std::string target = base::JoinPath(archive, name);

  if (base::Lstat(target).ok()) {
    if (VerifyFile(target, job)) {
      return Error::New("já existe um arquivo diferente na pasta pessoal; ele foi preservado");
    }
    return {};
  }
  const std::string folder = base::DirName(target);
  if (Error err = base::MkdirAll(folder, 0700)) return err;
  auto blob = base::File::Open(Blob(job.sha256), O_RDONLY);
  if (!blob.ok()) return blob.error();
  auto temp = base::TempFile::Create(folder, ".corvellan-copy-");
  if (!temp.ok()) return temp.error();
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto n = blob->Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (Error err = temp->file().WriteAll(std::string_view(buffer.data(), *n))) return err;
  }
  if (Error err = temp->file().Sync()) return err;
  if (Error err = temp->file().Close()) return err;
  if (Error err = VerifyFile(temp->path(), job)) return err;
  if (Error err = renameNoReplace(temp->path(), target)) return err;
  temp->Keep();
  return {};
}

}  // namespace corvellan::syncer
