// The diagnostics event log: a short, bounded list of what happened (an operation and the kind of its
// outcome, with at most an HTTP status, a duration and the server's request reference), kept in memory and,
// on a trusted computer, in "diagnostics.json". It never holds paths, names, account data or message texts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace corvellan::diagnostics {

// One event. Callers fill in what they know ({.operation = "usb_scan", .kind = "success"}); a zero time is
// filled in when the event is recorded. Every member has an initializer so that such partial designated
// initializers compile without warnings.
struct Event {
  base::Time at{};
  std::string operation{};   // a word of Operations(); any other is stored as "site_request"
  std::string kind{};        // a word of Kinds(); any other is stored as "unknown"
  int64_t status = 0;        // HTTP status, 100 to 599
  int64_t durationMs = 0;   // 0 to 300000
  std::string requestId{};  // the server's reference, 24 characters of 0-9a-f
};

// The exported and stored document.
struct Report {
  int64_t format = 1;
  std::string version;
  std::string platform;
  std::string arch;
  base::Time generatedAt;
  bool persistent = false;
  std::vector<Event> events;  // oldest first
};

inline constexpr size_t kMaxEvents = 128;
inline constexpr size_t kMaxFileBytes = 131072;
inline constexpr int64_t kMaxDurationMs = 300000;

// The closed vocabularies.
std::span<const std::string_view> Operations();
std::span<const std::string_view> Kinds();

// The operating-system and processor keys of this build ("linux", "amd64" or "arm64").
std::string_view Platform();
std::string_view Arch();

// The JSON forms, members in their documented order; zero status, zero duration and an empty request
// reference are left out.
base::json::Value ToJSON(const Event& event);
base::json::Value ToJSON(const Report& report);

class Log {
 public:
  // Creates a log and loads the events stored in `file`. It never fails: a file that cannot be read or is
  // damaged only turns persistence off for this run (the file is left as it is); a missing file is created
  // by the first Record; an empty name gives a log that lives in memory only. Events and reports are dated
  // by `clock`; the file lives on `fs`. Both outlive the log.
  static std::shared_ptr<Log> New(std::string version, std::string file, base::Clock& clock = base::RealClock(),
                                  base::FileSystem& fs = base::RealFileSystem());

  // Cleans the event, appends it, keeps the last 128 and, when the log has a file, rewrites the file
  // before returning. Never fails. Safe from any thread.
  void Record(Event event);
  // The current report. Safe from any thread.
  Report Snapshot() const;

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

 private:
  Log(std::string programVersion, std::string path, base::Clock& clock, base::FileSystem& fs)
      : version(std::move(programVersion)), file(std::move(path)), clock_(clock), fs_(fs) {}
  void load();
  // Both need mu held.
  Report report() const;
  void persist() const;

  mutable std::mutex mu;
  std::string version;
  std::string file;  // empty: memory only
  base::Clock& clock_;
  base::FileSystem& fs_;
  std::vector<Event> events;
};

// The forms for a log that may be absent: an absent (null) log records nothing, and its snapshot is the
// report of a fresh memory-only log of version "unknown".
void Record(Log* log, Event event);
inline void Record(const std::shared_ptr<Log>& log, Event event) { Record(log.get(), std::move(event)); }
Report Snapshot(const Log* log, base::Clock& clock = base::RealClock());
inline Report Snapshot(const std::shared_ptr<Log>& log) { return Snapshot(log.get()); }

}  // namespace corvellan::diagnostics
