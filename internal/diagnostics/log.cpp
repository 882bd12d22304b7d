#include "internal/diagnostics/log.h"

#include <algorithm>
#include <array>

#include "internal/base/files.h"

namespace corvellan::diagnostics {

namespace {

constexpr std::array<std::string_view, 18> kOperations = {
    "startup",      "app_update",   "panel_open",   "usb_scan",          "queue_upload",
    "temporary_cleanup", "name_sync", "podcast_sync", "podcast_download", "name_update",
    "device_start", "device_poll",  "site_upload",  "site_upload_status", "site_upload_chunk",
    "session_end",  "site_health",  "site_request",
};

constexpr std::array<std::string_view, 18> kKinds = {
    "success",      "dns",          "timeout",           "certificate_untrusted", "certificate_hostname",
    "certificate_invalid", "tls",   "connection_refused", "connection_reset",     "proxy",
    "network",      "http",         "unexpected_response", "invalid_json",        "filesystem",
    "integrity",    "session",      "unknown",
};

bool Contains(std::span<const std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Exactly 24 characters of 0-9a-f; upper-case hexadecimal is not a reference the server writes.
bool ValidRequestID(std::string_view id) {
  return id.size() == 24 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Event clean(Event event, base::Clock& clock) {
  if (!Contains(kOperations, event.operation)) event.operation = "site_request";
  if (!Contains(kKinds, event.kind)) event.kind = "unknown";
  if (event.status < 100 || event.status > 599) event.status = 0;
  // A duration out of range says nothing reliable, so it is dropped rather than clamped.
  if (event.durationMs < 0 || event.durationMs > kMaxDurationMs) event.durationMs = 0;
  if (!ValidRequestID(event.requestId)) event.requestId.clear();
  if (event.at.IsZero()) event.at = clock.NowUTC();
  return event;
}

base::Error ReadTime(const base::json::Object& object, std::string_view name, base::Time* out) {
  const base::json::Value* value = object.Find(name);
  if (value == nullptr) return {};
  if (!value->is_string()) return object.TypeError(name, "time");
  auto parsed = base::Time::Parse(value->get_ref<const std::string&>());
  if (!parsed.ok()) return parsed.error();
  *out = *parsed;
  return {};
}

base::Error ReadEvent(const base::json::Value& value, Event* event) {
  auto object = base::json::Object::From(value, "event");
  if (!object.ok()) return object.error();
  if (base::Error err = ReadTime(*object, "at", &event->at)) return err;
  if (base::Error err = object->Get("operation", &event->operation)) return err;
  if (base::Error err = object->Get("kind", &event->kind)) return err;
  if (base::Error err = object->Get("status", &event->status)) return err;
  if (base::Error err = object->Get("durationMs", &event->durationMs)) return err;
  return object->Get("requestId", &event->requestId);
}

// Decodes a stored report with the program's reading rules. The header members are checked for their
// types, as any decoding would, but their values are not used.
base::Error ReadReport(const base::json::Value& value, std::vector<Event>* events) {
  auto object = base::json::Object::From(value, "report");
  if (!object.ok()) return object.error();
  Report header;
  if (base::Error err = object->Get("format", &header.format)) return err;
  if (base::Error err = object->Get("version", &header.version)) return err;
  if (base::Error err = object->Get("platform", &header.platform)) return err;
  if (base::Error err = object->Get("arch", &header.arch)) return err;
  if (base::Error err = ReadTime(*object, "generatedAt", &header.generatedAt)) return err;
  if (base::Error err = object->Get("persistent", &header.persistent)) return err;
  const base::json::Value* list = object->Find("events");
  if (list == nullptr) return {};
  if (!list->is_array()) return object->TypeError("events", "list");
  for (const auto& item : *list) {
    Event event;
    if (base::Error err = ReadEvent(item, &event)) return err;
    events->push_back(std::move(event));
  }
  return {};
}

}  // namespace

std::span<const std::string_view> Operations() { return kOperations; }
std::span<const std::string_view> Kinds() { return kKinds; }

std::string_view Platform() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
#error "unknown operating system"
#endif
}

std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unknown processor"
#endif
}

base::json::Value ToJSON(const Event& event) {
  base::json::Value out = base::json::Value::object();
  out["at"] = event.at.Format();
  out["operation"] = event.operation;
  out["kind"] = event.kind;
  if (event.status != 0) out["status"] = event.status;
  if (event.durationMs != 0) out["durationMs"] = event.durationMs;
  if (!event.requestId.empty()) out["requestId"] = event.requestId;
  return out;
}

base::json::Value ToJSON(const Report& report) {
  base::json::Value out = base::json::Value::object();
  out["format"] = report.format;
  out["version"] = report.version;
  out["platform"] = report.platform;
  out["arch"] = report.arch;
  out["generatedAt"] = report.generatedAt.Format();
  out["persistent"] = report.persistent;
  base::json::Value events = base::json::Value::array();
  for (const auto& event : report.events) events.push_back(ToJSON(event));
  out["events"] = std::move(events);
  return out;
}

std::shared_ptr<Log> Log::New(std::string version, std::string file, base::Clock& clock, base::FileSystem& fs) {
  std::shared_ptr<Log> log(new Log(std::move(version), std::move(file), clock, fs));
  if (!log->file.empty()) log->load();
  return log;
}

void Log::load() {
  auto text = fs_.ReadAtMost(file, kMaxFileBytes);
  if (!text.ok()) {
    // A missing file is the first run: the first record creates it.
    if (!text.error().Has(base::Tag::kNotExist)) file.clear();
    return;
  }
  // Only the first JSON value is read; one that does not end within the limit fails to parse.
  std::vector<Event> stored;
  auto value = base::json::Parse(*text);
  if (!value.ok() || ReadReport(*value, &stored)) {
    // A damaged file stays as it is for whoever wants to look at it, and is not rewritten this run.
    file.clear();
    return;
  }
  for (auto& event : stored) events.push_back(clean(std::move(event), clock_));
  if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - kMaxEvents);
}

void Log::Record(Event event) {
  std::lock_guard lock(mu);
  events.push_back(clean(std::move(event), clock_));
  if (events.size() > kMaxEvents) events.erase(events.begin(), events.end() - kMaxEvents);
  if (!file.empty()) persist();
}

Report Log::Snapshot() const {
  std::lock_guard lock(mu);
  return report();
}

Report Log::report() const {
  Report out;
  out.version = version;
  out.platform = Platform();
  out.arch = Arch();
  out.generatedAt = clock_.NowUTC();
  out.persistent = !file.empty();
  out.events = events;
  return out;
}

void Log::persist() const {
  // The program's atomic write, without the folder flush: losing the last event in a crash is acceptable,
  // a torn file is not. Every failure leaves the previous file as it was; the next record tries again.
  const std::string data = base::json::Encode(ToJSON(report()), 2);
  auto temp = base::TempFile::Create(base::DirName(file), ".diagnostics-", &fs_);
  if (!temp.ok()) return;
  if (temp->file().Chmod(0600) || temp->Write(data) || temp->Sync() || temp->file().Close()) {
    return;
  }
  base::Ignore(temp->RenameOnto(file), "the log is best effort: the file keeps the previous report");
}

void Record(Log* log, Event event) {
  if (log != nullptr) log->Record(std::move(event));
}

Report Snapshot(const Log* log, base::Clock& clock) {
  if (log != nullptr) return log->Snapshot();
  Report out;
  out.version = "unknown";
  out.platform = Platform();
  out.arch = Arch();
  out.generatedAt = clock.NowUTC();
  return out;
}

}  // namespace corvellan::diagnostics
