// Name and date reconciliation with the site. The names index on the recorder holds, for each recording,
// the name and the site's name revision last agreed; against it a run tells which side changed a name: the
// side that changed alone wins, and a name changed on both sides waits for the user unless the panel's
// one-shot preference decides. A rename on the recorder only ever goes through ApplyRecordingName, which
// proves the content first and never replaces a file.
#include "internal/syncer/site_names.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/syncer/names.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site.h"
#include "internal/syncer/site_transport.h"
#include "internal/syncer/staging.h"

namespace corvellan::syncer {

namespace json = base::json;

namespace {

Error fail(std::string_view message) { return Error::New(std::string(message)); }

std::string indexPath(const std::string& root) { return base::JoinPath(root, kNamesIndexFile); }

Error decodeBaseline(const json::Value& value, nameBaseline* baseline) {
  auto object = json::Object::From(value, "baseline");
  if (!object.ok()) return object.error();
  if (Error err = object->Get("revision", &baseline->revision)) return err;
  return object->Get("filename", &baseline->filename);
}

Error decodeListing(const json::Value& value, std::vector<SiteItem>* items) {
  auto object = json::Object::From(value, "listing");
  if (!object.ok()) return object.error();
  const json::Value* list = object->Find("items");
  if (list == nullptr) return {};
  if (!list->is_array()) return object->TypeError("items", "array");
  for (const json::Value& entry : *list) {
    SiteItem item;
    if (Error err = decodeSiteItem(entry, &item)) return err;
    items->push_back(std::move(item));
  }
  return {};
}

std::string conflict(const std::string& name) {
  std::string message(kNamesConflict);
  return message.replace(message.find("%s"), 2, name);
}

// One run over the site's listing. Methods return the error that stops the run; errors of single items
// are collected and the run goes on with the next item.
class nameRun {
 public:
  nameRun(const base::Context& ctx, SiteRemote& site, Store& store, const std::string& root, const Config& config,
          SiteDestination destination, const std::string& preference, namesIndex index)
      : ctx_(ctx),
        site_(site),
        store_(store),
        root_(root),
        config_(config),
        destination_(std::move(destination)),
        preference_(preference),
        index_(std::move(index)) {}

  Error Item(SiteItem item);
  // The collected errors, one message per line, in the order they arose.
  Error Outcome() const;

 private:
  std::optional<std::string> find(const SiteItem& item) const;
  Error sendDate(const std::string& path, SiteItem* item);
  // Both give whether the names now agree; false means the item's error was collected.
  base::Result<bool> sendName(const std::string& path, const std::string& current, SiteItem* item);
  bool applySiteName(const std::string& path, const SiteItem& item);
  Error record(const SiteItem& item);
  SiteDecoder into(SiteItem* item) const {
    return [item](const json::Value& v) { return decodeSiteItem(v, item); };
  }

  const base::Context& ctx_;
  SiteRemote& site_;
  Store& store_;
  const std::string& root_;
  const Config& config_;
  const SiteDestination destination_;
  const std::string& preference_;
  namesIndex index_;
  std::vector<Error> collected_;
};

Error nameRun::Item(SiteItem item) {
  if (item.revision <= 0 || item.id.size() != kSiteIDLength || item.sha256.size() != 64) {
    return fail(kNamesBadMetadata);
  }
  std::optional<std::string> path = find(item);
  // A recording that is not exactly one queued file on this recorder is none of this run's business.
  if (!path) return {};

  if (item.needsFileDate && site_.UploadAllowed()) {
    if (Error err = sendDate(*path, &item)) return err;
  }

  const std::string current = base::BaseName(*path);
  nameBaseline baseline{1, item.filename};
  if (auto it = index_.find(destination_.origin + "/" + item.id); it != index_.end()) baseline = it->second;

  bool agreed = true;
  if (current == item.desiredFilename) {
    // The names agree already.
  } else if (current == baseline.filename) {
    agreed = applySiteName(*path, item);  // only the site changed it
  } else if (baseline.revision == item.revision || preference_ == kPreferRecorder) {
    auto sent = sendName(*path, current, &item);  // only the recorder changed it, or its name was chosen
    if (!sent.ok()) return sent.error();
    agreed = *sent;
  } else if (preference_.empty()) {
    collected_.push_back(Error::New(conflict(current)));
    agreed = false;
  } else {
    agreed = applySiteName(*path, item);
  }
  if (!agreed) return {};
  return record(item);
}

std::optional<std::string> nameRun::find(const SiteItem& item) const {
  std::vector<std::string> paths;
  for (const Job& job : store_.Snapshot().jobs) {
    if (!store_.InScope(job.path) || job.sha256 != item.sha256 || job.recorderId != config_.recorderId ||
        job.destination != config_.destination || siteRecordingFolder(destination_.folder, job.path) != item.folder) {
      continue;
    }
    bool seen = false;
    for (const std::string& p : paths) seen = seen || p == job.path;
    if (seen) continue;
    auto info = store_.FS().Lstat(base::JoinPath(root_, job.path));
    if (!info.ok() || !info->IsRegular() || info->size != item.size) continue;
    paths.push_back(job.path);
  }
  if (paths.size() != 1) return std::nullopt;
  return paths.front();
}

Error nameRun::sendDate(const std::string& path, SiteItem* item) {
  const std::string file = base::JoinPath(root_, path);
  auto before = store_.FS().Stat(file);
  if (!before.ok()) return before.error();
  // The date is the site's to keep, so it is sent only for the very content the site holds.
  Job expected;
  expected.sha256 = item->sha256;
  expected.size = item->size;
  if (Error err = VerifyFile(file, expected, store_.FS())) return err;
  auto after = store_.FS().Stat(file);
  if (!after.ok() || after->dev != before->dev || after->ino != before->ino ||
      after->mtimeSec != before->mtimeSec || after->mtimeNsec != before->mtimeNsec) {
    return fail(kNamesDateFileChanged);
  }

  json::Value body = json::Value::object();
  body["fileDate"] = before->ModTime().Local().Date();
  body["id"] = item->id;
  body["recorder"] = config_.recorderId;
  body["sha256"] = item->sha256;
  SiteItem reply;
  if (Error err = siteTransport(site_).JSON(
          ctx_, {.endpoint = destination_.origin, .method = "POST", .path = "/api/sync/date", .authenticated = true},
          &body, into(&reply))) {
    collected_.push_back(std::move(err));
    return {};
  }
  if (reply.id != item->id || reply.sha256 != item->sha256) return fail(kNamesBadDateReply);
  *item = std::move(reply);
  return {};
}

base::Result<bool> nameRun::sendName(const std::string& path, const std::string& current, SiteItem* item) {
  json::Value body = json::Value::object();
  body["id"] = item->id;
  body["recorder"] = config_.recorderId;
  body["revision"] = item->revision;
  body["title"] = recordingTitle(current);
  SiteItem reply;
  if (Error err = siteTransport(site_).JSON(
          ctx_, {.endpoint = destination_.origin, .method = "POST", .path = "/api/sync/name", .authenticated = true},
          &body, into(&reply))) {
    collected_.push_back(std::move(err));
    return false;
  }
  if (reply.id != item->id || reply.sha256 != item->sha256 || reply.revision <= item->revision) {
    return fail(kNamesBadNameReply);
  }
  *item = std::move(reply);
  // The site may have adjusted the name it was sent; the recorder takes the name the site keeps.
  return applySiteName(path, *item);
}

bool nameRun::applySiteName(const std::string& path, const SiteItem& item) {
  if (Error err = ApplyRecordingName(ctx_, root_, path, item.sha256, item.desiredFilename, store_.FS())) {
    collected_.push_back(std::move(err));
    return false;
  }
  return true;
}

Error nameRun::record(const SiteItem& item) {
  const nameBaseline agreed{item.revision, item.desiredFilename};
  auto [it, added] = index_.try_emplace(destination_.origin + "/" + item.id, agreed);
  if (!added) {
    if (it->second == agreed) return {};
    it->second = agreed;
  }
  // Written after every agreement, so a run that stops later keeps what it reached.
  return WritePrivate(indexPath(root_), encodeNamesIndex(index_));
}

Error nameRun::Outcome() const {
  if (collected_.empty()) return {};
  if (collected_.size() == 1) return collected_.front();
  std::string text;
  for (const Error& err : collected_) {
    if (!text.empty()) text += '\n';
    text += err.Message();
  }
  return Error::Replace(std::move(text), collected_.front());
}

}  // namespace

Result<namesIndex> readNamesIndex(const std::string& root, base::FileSystem& fs) {
  const std::string path = indexPath(root);
  // The index is the program's own regular file; a link at its name is not followed, so the rewrite can
  // never carry another file's content onto the recorder.
  auto info = fs.Lstat(path);
  if (!info.ok()) {
    if (info.error().Has(ENOENT)) return namesIndex{};
    return info.error();
  }
  if (!info->IsRegular() || info->size > kNamesIndexLimit) return fail(kNamesIndexInvalid);
  // kNonBlock keeps a FIFO put there meanwhile from stalling the device loop in open.
  auto file = fs.Open(path, base::OpenFlags::kRead | base::OpenFlags::kNoFollow | base::OpenFlags::kNonBlock);
  if (!file.ok()) return file.error();
  auto opened = file->Stat();
  if (!opened.ok()) return opened.error();
  if (!opened->IsRegular()) return fail(kNamesIndexInvalid);
  std::string data;
  char buffer[65536];
  while (data.size() < static_cast<size_t>(kNamesIndexLimit)) {
    auto n = file->Read(buffer, std::min(sizeof buffer, static_cast<size_t>(kNamesIndexLimit) - data.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buffer, *n);
  }

  auto value = json::Parse(data);
  if (!value.ok() || value->is_null() || !value->is_object()) return fail(kNamesIndexInvalid);
  namesIndex index;
  for (const auto& [key, entry] : value->items()) {
    nameBaseline baseline;
    if (decodeBaseline(entry, &baseline)) return fail(kNamesIndexInvalid);
    index[key] = std::move(baseline);
  }
  return index;
}

std::string encodeNamesIndex(const namesIndex& index) {
  json::Value out = json::Value::object();
  for (const auto& [key, baseline] : index) {
    json::Value entry = json::Value::object();
    entry["revision"] = baseline.revision;
    entry["filename"] = baseline.filename;
    out[key] = std::move(entry);
  }
  return json::Encode(out, 2);
}

std::string recordingTitle(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

Error SiteRemote::ReconcileNames(const base::Context& ctx, Store& store, const std::string& root,
                                 const std::string& preference) {
  const Config config = store.Snapshot().config;
  auto destination = splitSiteDestination(config.destination);
  if (!destination.ok()) return destination.error();
  auto marker = ReadMarker(root, store.FS());
  if (!marker.ok() || marker->ID != config.recorderId) return fail(kNamesRecorderMismatch);
  auto index = readNamesIndex(root, store.FS());
  if (!index.ok()) return index.error();

  std::vector<SiteItem> items;
  // The recorder ID is the marker's, which was just proven to be 48 hexadecimal digits: it needs no escaping.
  if (Error err =
          siteTransport(*this).JSON(ctx,
                                    {.endpoint = destination->origin,
                                     .method = "GET",
                                     .path = "/api/sync?recorder=" + config.recorderId,
                                     .authenticated = true},
                                    nullptr, [&items](const json::Value& v) { return decodeListing(v, &items); })) {
    return err;
  }

  nameRun run(ctx, *this, store, root, config, std::move(*destination), preference, std::move(*index));
  for (SiteItem& item : items) {
    if (Error err = run.Item(std::move(item))) return err;
  }
  return run.Outcome();
}

}  // namespace corvellan::syncer
