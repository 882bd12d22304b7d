#include "internal/syncer/store.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <set>
#include <unordered_set>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/syncer/blob.h"

namespace corvellan::syncer {

namespace json = base::json;

namespace {

constexpr size_t kStateFileLimit = size_t{1} << 30;

std::string lowerHex(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

json::Value configValue(const Config& c) {
  json::Value v = json::Value::object();
  if (c.recorderOnly) v["recorderOnly"] = true;
  v["recorderId"] = c.recorderId;
  v["recorderName"] = c.recorderName;
  v["lastRoot"] = c.lastRoot;
  v["destination"] = c.destination;
  return v;
}

// Bytes that base::json writes unchanged inside a string: printable ASCII other than the characters it
// escapes ('"', '\', '<', '>', '&').
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// The state's JSON written directly, byte for byte what base::json's indented form gives for the same
// document: members in table order, two spaces per level, strings escaped by the same rules. A long queue is
// written on every transaction, so it goes straight into buffers kept from one write to the next, each
// member's separator, line break, indentation and name as one piece.
class stateWriter {
 public:
  // Writes over `out` from its start, growing it when needed but never shrinking it, so that a buffer kept
  // from one write to the next is neither cleared nor filled again; Length says how much was written.
  explicit stateWriter(std::string& out) : out_(out) {}

  void Put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    at_ += text.size();
  }
  void String(std::string_view text) {
    if (!plain(text)) return Put(json::Quote(text));
    char* p = room(text.size() + 2);
    p[0] = '"';
    std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    at_ += text.size() + 2;
  }
  void Integer(int64_t n) {
    char* p = room(24);
    at_ = static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - out_.data());
  }
  void Time(const base::Time& t) {
    if (t.IsZero() && t.Offset() == 0) return Put("\"0001-01-01T00:00:00Z\"");
    String(t.Format());
  }
  size_t Length() const { return at_; }

 private:
  // Whether every byte of `text` is plain, eight at a time: a byte below 0x20, with the high bit set, or
  // equal to one of the escaped characters or DEL shows in the high bit of its lane.
  static bool plain(std::string_view text) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    auto zeroLane = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      const uint64_t special = ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs) | zeroLane(x ^ (kOnes * '"')) |
                               zeroLane(x ^ (kOnes * '\\')) | zeroLane(x ^ (kOnes * '<')) |
                               zeroLane(x ^ (kOnes * '>')) | zeroLane(x ^ (kOnes * '&')) |
                               zeroLane(x ^ (kOnes * 0x7F));
      if (special != 0) return false;
    }
    for (; i < text.size(); ++i) {
      if (!kPlainByte[static_cast<unsigned char>(text[i])]) return false;
    }
    return true;
  }

  // Room for `n` more bytes at the write position.
  char* room(size_t n) {
    if (at_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, at_ + n + 4096));
    return out_.data() + at_;
  }

  std::string& out_;
  size_t at_ = 0;
};

// Asks for the text of a job's members ahead of use: they lie in separate allocations all over the heap, and
// going through a long queue would otherwise wait on memory for each of them in turn.
void prefetchJob(const Job& j) {
  for (const std::string* text : {&j.recorderId, &j.sourceFingerprint, &j.id, &j.path, &j.sha256, &j.md5,
                                  &j.destination, &j.remotePath}) {
    __builtin_prefetch(text->data());
  }
}

void writeJob(stateWriter& w, const Job& j) {
  w.Put("{\n      \"recorderId\": ");
  w.String(j.recorderId);
  if (!j.sourceFingerprint.empty()) {
    w.Put(",\n      \"sourceFingerprint\": ");
    w.String(j.sourceFingerprint);
  }
  w.Put(",\n      \"id\": ");
  w.String(j.id);
  w.Put(",\n      \"path\": ");
  w.String(j.path);
  w.Put(",\n      \"sha256\": ");
  w.String(j.sha256);
  w.Put(",\n      \"md5\": ");
  w.String(j.md5);
  w.Put(",\n      \"size\": ");
  w.Integer(j.size);
  if (!j.fileDate.empty()) {
    w.Put(",\n      \"fileDate\": ");
    w.String(j.fileDate);
  }
  w.Put(",\n      \"destination\": ");
  w.String(j.destination);
  w.Put(",\n      \"status\": ");
  w.String(j.status);
  if (!j.remotePath.empty()) {
    w.Put(",\n      \"remotePath\": ");
    w.String(j.remotePath);
  }
  w.Put(",\n      \"attempts\": ");
  w.Integer(j.attempts);
  w.Put(",\n      \"nextAttempt\": ");
  w.Time(j.nextAttempt);
  if (!j.error.empty()) {
    w.Put(",\n      \"error\": ");
    w.String(j.error);
  }
  w.Put("\n    }");
}

// A long queue is encoded and copied in slices side by side: its jobs lie all over the heap, and one thread
// spends most of its time waiting on memory for them.
constexpr size_t kSliceJobs = 2048;  // a slice shorter than this is not worth a thread
constexpr size_t kMaxSlices = 4;

size_t sliceCount(size_t jobs) { return std::clamp<size_t>(jobs / kSliceJobs, 1, kMaxSlices); }

// Runs fn(slice, begin, end) over [0, n) cut into `slices` consecutive pieces, each but the first on a thread
// of its own, and returns when all are done. Without a thread to spare, a piece runs on the calling thread.
void inSlices(size_t n, size_t slices, const std::function<void(size_t, size_t, size_t)>& fn) {
  auto bound = [&](size_t slice) { return n * slice / slices; };
  std::vector<std::thread> threads;
  for (size_t slice = 1; slice < slices; ++slice) {
    try {
      threads.emplace_back(std::cref(fn), slice, bound(slice), bound(slice + 1));
    } catch (const std::system_error&) {
      fn(slice, bound(slice), bound(slice + 1));
    }
  }
  fn(0, 0, bound(1));
  for (std::thread& thread : threads) thread.join();
}

// Makes `to` equal to `from`, assigning into the buffers `to` already has, in up to `slices` slices.
void assignState(State& to, const State& from, size_t slices) {
  to.version = from.version;
  to.config = from.config;
  to.jobs.resize(from.jobs.size());
  inSlices(from.jobs.size(), slices, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) to.jobs[i] = from.jobs[i];
  });
}

// The state.json form of `state` as pieces to be written one after the other; with `kept`, only the jobs
// whose entry in it is true. The pieces lie in `head` (the part before the job list) and `parts` (slices of
// the job list), buffers kept for reuse, and stay valid until they are written over.
std::vector<std::string_view> writeState(std::string& head, std::vector<std::string>& parts, const State& state,
                                         const std::vector<bool>* kept) {
  const size_t slices = sliceCount(state.jobs.size());
  if (parts.size() < slices) parts.resize(slices);
  std::array<size_t, kMaxSlices> lengths{};
  inSlices(state.jobs.size(), slices, [&](size_t slice, size_t begin, size_t end) {
    constexpr size_t kAhead = 4;
    stateWriter w(parts[slice]);
    for (size_t i = begin; i < end; ++i) {
      if (i + kAhead < end) prefetchJob(state.jobs[i + kAhead]);
      if (kept != nullptr && !(*kept)[i]) continue;
      w.Put(",\n    ");
      writeJob(w, state.jobs[i]);
    }
    lengths[slice] = w.Length();
  });

  stateWriter w(head);
  w.Put("{\n  \"version\": ");
  w.Integer(state.version);
  const Config& c = state.config;
  w.Put(c.recorderOnly ? ",\n  \"config\": {\n    \"recorderOnly\": true,\n    \"recorderId\": "
                       : ",\n  \"config\": {\n    \"recorderId\": ");
  w.String(c.recorderId);
  w.Put(",\n    \"recorderName\": ");
  w.String(c.recorderName);
  w.Put(",\n    \"lastRoot\": ");
  w.String(c.lastRoot);
  w.Put(",\n    \"destination\": ");
  w.String(c.destination);
  w.Put("\n  },\n  \"jobs\": ");
  std::vector<std::string_view> pieces{std::string_view(head.data(), w.Length())};
  for (size_t slice = 0; slice < slices; ++slice) {
    std::string_view part(parts[slice].data(), lengths[slice]);
    if (part.empty()) continue;
    if (pieces.size() == 1) {
      // The list opens where the first job's separator would be.
      pieces.push_back("[");
      part.remove_prefix(1);
    }
    pieces.push_back(part);
  }
  pieces.push_back(pieces.size() == 1 ? "[]\n}" : "\n  ]\n}");
  return pieces;
}

// WritePrivate of the concatenation of `pieces`.
Error writePrivatePieces(base::FileSystem& fs, const std::string& path, const std::vector<std::string_view>& pieces) {
  const std::string dir = base::DirName(path);
  auto temp = base::TempFile::Create(dir, ".corvellan-", &fs);
  if (!temp.ok()) return temp.error();
  base::File& file = temp->file();
  if (Error err = file.Chmod(0600)) return err;
  for (std::string_view piece : pieces) {
    if (Error err = temp->Write(piece)) return err;
  }
  if (Error err = temp->Sync()) return err;
  if (Error err = file.Close()) return err;
  if (Error err = temp->RenameOnto(path)) return err;
  base::Ignore(fs.SyncDir(dir), "the file is whole under its name; a folder flush is best effort");
  return {};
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

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The configuration's paths are used as folders; a NUL byte would cut them short in every system call.
Error checkConfigPaths(const Config& c) {
  if (hasNul(c.lastRoot) || hasNul(c.destination)) return Error::New("caminho com byte nulo na configuração");
  return {};
}

bool validJob(const Job& j) {
  return base::IsHex(j.id, 32) && validRelativePath(j.path) && base::IsHex(j.sha256, 32) &&
         base::IsHex(j.md5, 16) && j.size >= 0 && !j.destination.empty() && !hasNul(j.destination) &&
         (j.status == kStatusPending || j.status == kStatusUploaded || j.status == kStatusRemoved);
}

}  // namespace

namespace {

// The state's text in one piece, in one allocation: a long queue makes it megabytes long.
std::string joinedState(const State& state, const std::vector<bool>* kept) {
  std::string head, out;
  std::vector<std::string> parts;
  std::vector<std::string_view> pieces = writeState(head, parts, state, kept);
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  out.reserve(total);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

}  // namespace

std::string encodeState(const State& state) { return joinedState(state, nullptr); }

std::string encodeConfig(const Config& config) { return json::Encode(configValue(config)); }

Result<std::shared_ptr<Store>> OpenStore(const std::string& dir, base::FileSystem& fs, base::Clock& clock) {
  if (Error err = fs.MkdirAll(base::JoinPath(dir, "blobs"), 0700)) return err;
  std::shared_ptr<Store> store(new Store(dir, fs, clock));
  State& state = store->state;

  const std::string statePath = base::JoinPath(dir, "state.json");
  auto data = fs.ReadFile(statePath, kStateFileLimit);
  if (!data.ok() && !data.error().Has(base::Tag::kNotExist)) return data.error();
  if (data.ok()) {
    // Our own file: anything after the value is damage (a second document's jobs would be lost on rewrite).
    auto value = json::ParseWhole(*data);
    Error err = value.ok() ? decodeState(*value, &state) : value.error();
    if (!err) err = checkConfigPaths(state.config);
    if (err) return Error::Wrap("estado local inválido; preserve state.json antes de recuperar", err);
    if (state.version != 1) return Error::New("versão de estado não suportada: " + std::to_string(state.version));
    // A delivery records its result on the job with its id, so a second job with that id would stay
    // pending for good.
    std::unordered_set<std::string_view> ids;
    for (const Job& job : state.jobs) {
      if (!validJob(job) || !ids.insert(job.id).second) {
        return Error::New("entrada inválida na fila; preserve state.json antes de recuperar");
      }
    }
    if (auto info = fs.Stat(statePath); info.ok()) {
      store->queueFileAtOpen_ = true;
      store->queueChanged_ = {info->ctimeSec, info->ctimeNsec};
    }
  }
  const base::Time now = clock.Now();
  store->openedAt_ = {now.Unix(), now.Nanos()};
  if (auto entries = fs.ReadDir(base::JoinPath(dir, "blobs")); entries.ok()) {
    for (const base::DirEntry& entry : *entries) store->blobsAtOpen_.insert(lowerHex(entry.name));
    store->blobsAtOpenListed_ = true;
  }

  if (state.config.recorderId.empty()) {
    auto recorder = fs.ReadFile(base::JoinPath(dir, "recorder.json"), kStateFileLimit);
    if (!recorder.ok()) {
      if (recorder.error().Has(base::Tag::kNotExist)) return store;
      return recorder.error();
    }
    Config config;
    auto value = json::ParseWhole(*recorder);
    Error err = value.ok() ? decodeConfig(*value, &config) : value.error();
    if (!err) err = checkConfigPaths(config);
    if (err || !base::IsHex(config.recorderId, 24) || config.destination.empty()) {
      return Error::New("cadastro do gravador inválido; preserve recorder.json");
    }
    state.config = std::move(config);
  }
  return store;
}

State Store::Snapshot() const {
  std::lock_guard lock(mu);
  return state;
}

Error Store::Update(const std::function<Error(State&)>& fn) {
  std::lock_guard lock(mu);
  if (!workingFresh_) assignState(working_, state, sliceCount(state.jobs.size()));
  workingFresh_ = false;
  if (Error err = fn(working_)) return err;

  // While the new state is encoded and waits for the disk, a copy of it is made beside it for the next
  // transaction's working copy, so that the next transaction does not start with a copy of the whole queue.
  // Both only read the new state. Without a thread to spare, the next transaction makes its copy itself.
  std::thread copier;
  try {
    copier = std::thread([this] { assignState(spare_, working_, 1); });
  } catch (const std::system_error&) {
  }
  Error err = persist(working_);
  const bool copied = copier.joinable();
  if (copied) copier.join();
  if (err) return err;

  std::swap(state, working_);
  reindexLocked(working_);
  if (copied) {
    std::swap(working_, spare_);
    workingFresh_ = true;
  }
  return {};
}

void Store::indexLocked() const {
  if (indexed_) return;
  byPath_.clear();
  byId_.clear();
  nextSamePath_.clear();
  indexed_ = true;
  addToIndexLocked(0);
}

void Store::addToIndexLocked(size_t from) const {
  const auto& jobs = state.jobs;
  byPath_.reserve(jobs.size());
  byId_.reserve(jobs.size());
  nextSamePath_.resize(jobs.size(), kNoJob);
  for (auto i = static_cast<uint32_t>(from); i < jobs.size(); ++i) {
    auto [at, added] = byPath_.try_emplace(jobs[i].path, pathEntry{i, i});
    if (!added) {
      nextSamePath_[at->second.last] = i;
      at->second.last = i;
    }
    byId_.try_emplace(jobs[i].id, i);
  }
}

void Store::reindexLocked(const State& before) {
  if (!indexed_) return;
  const auto& now = state.jobs;
  const auto& old = before.jobs;
  bool inPlace = now.size() >= old.size() && now.size() < kNoJob;
  for (size_t i = 0; inPlace && i < old.size(); ++i) inPlace = now[i].path == old[i].path && now[i].id == old[i].id;
  if (!inPlace) {
    indexed_ = false;
    return;
  }
  addToIndexLocked(old.size());
}

Config Store::CurrentConfig() const {
  std::lock_guard lock(mu);
  return state.config;
}

std::vector<Job> Store::JobsAt(std::string_view path) const {
  std::lock_guard lock(mu);
  indexLocked();
  std::vector<Job> out;
  auto at = byPath_.find(path);
  if (at == byPath_.end()) return out;
  for (uint32_t i = at->second.first; i != kNoJob; i = nextSamePath_[i]) out.push_back(state.jobs[i]);
  return out;
}

std::optional<Job> Store::JobByID(std::string_view id) const {
  std::lock_guard lock(mu);
  indexLocked();
  auto at = byId_.find(id);
  if (at == byId_.end()) return std::nullopt;
  return state.jobs[at->second];
}

bool Store::BlobNeeded(std::string_view sha256) const {
  std::lock_guard lock(mu);
  for (const Job& job : state.jobs) {
    if (job.sha256 == sha256 && !job.Completed()) return true;
  }
  return false;
}

std::string Store::Blob(std::string_view sha256) const {
  return base::JoinPath(base::JoinPath(dir, "blobs"), sha256);
}

Error Store::persist(const State& next) {
  const std::string statePath = base::JoinPath(dir, "state.json");
  if (!borrowed) {
    return writePrivatePieces(fs_, statePath, writeState(encodedHead_, encodedParts_, next, nullptr));
  }

  // A borrowed computer keeps no history: finished jobs whose copies are gone leave the file.
  std::vector<bool> kept(next.jobs.size());
  bool anyKept = false;
  for (size_t i = 0; i < next.jobs.size(); ++i) {
    const Job& job = next.jobs[i];
    kept[i] = !job.Completed() || fs_.Exists(Blob(job.sha256));
    anyKept = anyKept || kept[i];
  }
  if (anyKept) {
    return writePrivatePieces(fs_, statePath, writeState(encodedHead_, encodedParts_, next, &kept));
  }
  if (!next.config.recorderId.empty()) {
    if (Error err = WritePrivate(base::JoinPath(dir, "recorder.json"), encodeConfig(next.config), fs_)) return err;
  }
  return fs_.RemoveIfExists(statePath);
}

Error WritePrivate(const std::string& path, std::string_view data, base::FileSystem& fs) {
  return writePrivatePieces(fs, path, {data});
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

Error Store::SetBorrowed(bool value) {
  std::lock_guard lock(mu);
  borrowed = value;
  return persist(state);
}

bool Store::Borrowed() const {
  std::lock_guard lock(mu);
  return borrowed;
}

std::string Store::PersonalArchive() const {
  std::lock_guard lock(mu);
  return personalDir;
}

int Store::Pending() const {
  std::lock_guard lock(mu);
  int count = 0;
  for (const Job& job : state.jobs) {
    if (!job.Completed() && (!state.config.recorderOnly || InRecorder(job.path))) ++count;
  }
  return count;
}

std::string Store::EncodeKept(const std::function<bool(const Job&)>& keep) const {
  std::lock_guard lock(mu);
  std::vector<bool> kept(state.jobs.size());
  for (size_t i = 0; i < state.jobs.size(); ++i) kept[i] = keep(state.jobs[i]);
  return joinedState(state, &kept);
}

bool Store::CleanupPending() const {
  // One listing of the blob folder rather than a look-up per finished job: the panel asks every two
  // seconds, and a long history has thousands of them.
  auto entries = fs_.ReadDir(base::JoinPath(dir, "blobs"));
  if (!entries.ok()) {
    State snapshot = Snapshot();
    for (const Job& job : snapshot.jobs) {
      if (job.Completed() && fs_.Exists(Blob(job.sha256))) return true;
    }
    return false;
  }
  std::unordered_set<std::string> present;
  for (const base::DirEntry& entry : *entries) present.insert(entry.name);
  std::lock_guard lock(mu);
  return std::any_of(state.jobs.begin(), state.jobs.end(),
                     [&](const Job& job) { return job.Completed() && present.count(job.sha256) > 0; });
}

Error Store::CleanUploaded() {
  std::lock_guard blobLock(blobMu);
  State snapshot = Snapshot();
  std::set<std::string> needed;
  for (const Job& job : snapshot.jobs) {
    if (!job.Completed()) needed.insert(job.sha256);
  }
  for (const Job& job : snapshot.jobs) {
    if (!job.Completed() || needed.count(job.sha256) != 0) continue;
    if (Error err = fs_.RemoveIfExists(Blob(job.sha256))) return err;
  }
  return Update([](State&) { return Error(); });
}

Result<Store::unnamedBlobs> Store::findUnnamedBlobs(const State& snapshot) {
  unnamedBlobs out;
  auto entries = fs_.ReadDir(base::JoinPath(dir, "blobs"));
  if (!entries.ok()) {
    if (entries.error().Has(base::Tag::kNotExist)) return out;
    return entries.error();
  }
  std::unordered_set<std::string> named;
  for (const Job& job : snapshot.jobs) named.insert(lowerHex(job.sha256));
  // Only blob names are looked at; other leftovers belong to the start-up clean-up.
  for (const base::DirEntry& entry : *entries) {
    if (entry.type != base::EntryType::kFile || !base::IsHex(entry.name, 32)) continue;
    const std::string name = lowerHex(entry.name);
    if (named.count(name) != 0) continue;
    bool leftover = blobsAtOpenListed_ && blobsAtOpen_.count(name) == 0;
    if (!leftover && queueFileAtOpen_) {
      auto info = fs_.Lstat(Blob(entry.name));
      if (!info.ok() && info.error().Has(ENOENT)) continue;
      if (info.ok()) {
        // A blob dated after the open was written by a clock that has since been put back: its date proves
        // nothing.
        const std::pair<int64_t, int64_t> written{info->mtimeSec, info->mtimeNsec};
        leftover = written > queueChanged_ && written <= openedAt_;
      }
    }
    if (leftover) {
      out.leftovers.push_back(entry.name);
    } else {
      ++out.kept;
    }
  }
  return out;
}

Error Store::CloseBorrowed() {
  if (!Borrowed()) return {};
  {
    // Only the registration is meant to stay on a borrowed computer, but a blob is removed only when no
    // recording can be lost with it.
    std::lock_guard blobLock(blobMu);
    auto unnamed = findUnnamedBlobs(Snapshot());
    if (!unnamed.ok()) return unnamed.error();
    for (const std::string& name : unnamed->leftovers) {
      if (Error err = fs_.RemoveIfExists(Blob(name))) return err;
    }
  }
  if (Pending() > 0) return {};
  if (Error err = CleanUploaded()) return err;
  if (ExcludedCount() > 0) return {};
  if (Error err = fs_.RemoveIfExists(base::JoinPath(dir, "state.json"))) return err;
  if (Error err = fs_.RemoveIfExists(base::JoinPath(dir, "panel.url"))) return err;
  // Only an empty folder goes; anything left in it (even a stray temporary file) keeps it.
  if (auto blobs = fs_.Lstat(base::JoinPath(dir, "blobs")); blobs.ok() && blobs->IsDir()) {
    base::Ignore(fs_.Remove(base::JoinPath(dir, "blobs")), "a blob folder that is not empty stays");
  }
  return {};
}

Error Store::KeptBlobs() {
  if (!Borrowed()) return {};
  std::lock_guard blobLock(blobMu);
  auto unnamed = findUnnamedBlobs(Snapshot());
  // A folder that cannot be listed may keep anything.
  if (!unnamed.ok()) return unnamed.error();
  if (unnamed->kept == 0) return {};
  const std::string blobsDir = base::JoinPath(dir, "blobs");
  if (unnamed->kept == 1) {
    return Error::New("1 cópia local sem entrada na fila foi mantida em " + blobsDir +
                      "; preserve-a antes de recuperar");
  }
  return Error::New(std::to_string(unnamed->kept) + " cópias locais sem entrada na fila foram mantidas em " +
                    blobsDir + "; preserve-as antes de recuperar");
}

Error Store::SetPersonalArchive(const std::string& folder) {
  std::string lastRoot;
  {
    std::lock_guard lock(mu);
    if (borrowed) return Error::New("cópia permanente só pode ser ativada no computador pessoal");
    lastRoot = state.config.lastRoot;
  }
  // The overlap test sees the whole text, every system call only what comes before a NUL byte.
  if (folder.find('\0') != std::string::npos) {
    return Error::New("a biblioteca pessoal precisa ficar separada do gravador e da fila");
  }
  auto abs = base::AbsPath(folder);
  if (!abs.ok()) return abs.error();
  if (overlap(*abs, dir) || (!lastRoot.empty() && overlap(*abs, lastRoot))) {
    return Error::New("a biblioteca pessoal precisa ficar separada do gravador e da fila");
  }
  if (Error err = fs_.MkdirAll(*abs, 0700)) return err;
  if (Error err = WritePrivate(base::JoinPath(dir, "personal-backup.json"), *abs, fs_)) return err;
  std::lock_guard lock(mu);
  personalDir = *abs;
  return {};
}

Error Store::RestorePersonalArchive() {
  if (Borrowed()) return {};
  auto data = fs_.ReadFile(base::JoinPath(dir, "personal-backup.json"), size_t{1} << 20);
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

  if (fs_.Lstat(target).ok()) {
    if (VerifyFile(target, job, fs_)) {
      return Error::New("já existe um arquivo diferente na pasta pessoal; ele foi preservado");
    }
    return {};
  }
  const std::string folder = base::DirName(target);
  if (Error err = fs_.MkdirAll(folder, 0700)) return err;
  auto blob = fs_.Open(Blob(job.sha256), base::OpenFlags::kRead);
  if (!blob.ok()) return blob.error();
  auto temp = base::TempFile::Create(folder, ".corvellan-copy-", &fs_);
  if (!temp.ok()) return temp.error();
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto n = blob->Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (Error err = temp->Write(std::string_view(buffer.data(), *n))) return err;
  }
  if (Error err = temp->Sync()) return err;
  if (Error err = temp->file().Close()) return err;
  if (Error err = VerifyFile(temp->path(), job, fs_)) return err;
  if (Error err = fs_.RenameNoReplace(temp->path(), target)) return err;
  temp->Keep();
  return {};
}

}  // namespace corvellan::syncer
