#include "internal/syncer/podcasts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/diagnostics/classify.h"
#include "internal/diagnostics/log.h"
#include "internal/syncer/context_reader.h"
#include "internal/syncer/names.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site_transport.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

namespace json = base::json;
namespace http = base::http;

namespace {

constexpr std::string_view kMsgWrongRecorder = "gravador não corresponde à configuração de podcasts";
constexpr std::string_view kMsgBadSelection = "seleção de podcasts inválida";
constexpr std::string_view kMsgBadIndex = "índice de podcasts inválido; preservado";
constexpr std::string_view kMsgBadItem = "podcast com metadados ou formato inválido";
constexpr std::string_view kMsgDestinationTaken = "o destino de um podcast já está ocupado; preservado";
constexpr std::string_view kMsgDifferentFile = "já existe um arquivo diferente no destino do podcast; preservado";
constexpr std::string_view kMsgFolderNotReal = "a pasta de podcasts precisa ser uma pasta real do gravador";
constexpr std::string_view kMsgTwoFolders =
    "há duas pastas de podcasts; confirme a pasta usada pelo aparelho antes de copiar";
constexpr std::string_view kMsgNoFolder =
    "PODCAST ou PODCASTS não encontrada no gravador. A seleção continua no site; nenhuma pasta foi criada";
constexpr std::string_view kMsgPartialTaken = "destino temporário do podcast ocupado; preservado";
constexpr std::string_view kMsgPartialTooLong = "cópia parcial de podcast com tamanho inválido; preservada";
constexpr std::string_view kMsgTransport = "não foi possível baixar o podcast; a cópia parcial fica no USB";
constexpr std::string_view kMsgNotAuthorized = "a biblioteca não autorizou ou não concluiu o download do podcast";
constexpr std::string_view kMsgUnexpectedPage =
    "o download retornou uma página inesperada; confira a autorização do filtro e exporte o diagnóstico";
constexpr std::string_view kMsgBadRange = "intervalo de retomada de podcast inválido";
constexpr std::string_view kMsgBadLength = "tamanho do download do podcast inválido";
constexpr std::string_view kMsgIncomplete = "podcast incompleto; será retomado na próxima conexão";
constexpr std::string_view kMsgDigest = "podcast não passou na verificação SHA-256; nenhum áudio foi substituído";

constexpr std::string_view kRequestIDHeader = "X-Corvellan-Request-ID";

Error fail(std::string_view message) { return Error::New(std::string(message)); }

std::mutex indexHookMu;
PodcastIndexHook indexHook;

PodcastIndexHook currentIndexHook() {
  std::lock_guard lock(indexHookMu);
  return indexHook;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// From the last "." of the last path element; empty when there is none.
std::string_view extension(std::string_view name) {
  std::string_view last = name.substr(name.rfind('/') + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// The last element of a "/"-separated path, as a bare name compares with it: trailing slashes are dropped,
// and nothing at all is ".".
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  return std::string(path.substr(path.rfind('/') + 1));
}

// A non-negative decimal integer, or -1 for anything else (a sign, a space, no digits, an overflow).
int64_t decimal(std::string_view text) {
  if (text.empty()) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    if (value > (INT64_MAX - (c - '0')) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int64_t millisSince(base::Clock& clock, base::Clock::Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - start).count();
}

bool validItem(const SiteItem& item) {
  return podcastIDPattern.Match(item.id) && sha256Pattern.Match(item.sha256) && item.size >= 1 &&
         item.size <= kMaxPodcastSize && json::EqualFold(extension(item.filename), ".mp3");
}

struct podcastListing {
  std::string scope;
  std::vector<SiteItem> items;
};

Error decodeListing(const json::Value& value, podcastListing* listing) {
  auto object = json::Object::From(value, "podcasts");
  if (!object.ok()) return object.error();
  if (Error err = object->Get("scope", &listing->scope)) return err;
  if (const json::Value* items = object->Find("items")) {
    if (!items->is_array()) return object->TypeError("items", "array");
    listing->items.clear();
    for (const json::Value& entry : *items) {
      SiteItem item;
      if (Error err = decodeSiteItem(entry, &item)) return err;
      listing->items.push_back(std::move(item));
    }
  }
  return {};
}

Error decodeCopy(const json::Value& value, podcastCopy* copy) {
  auto object = json::Object::From(value, "podcast");
  if (!object.ok()) return object.error();
  for (Error err : {object->Get("filename", &copy->filename), object->Get("sha256", &copy->sha256),
                    object->Get("size", &copy->size), object->Get("modified", &copy->modified)}) {
    if (err) return err;
  }
  return {};
}

// The index at `path`: empty when there is none; its own message when it is not a file of ours or does not
// decode, so that a damaged index stops the copy instead of being replaced.
// Files that may be a FIFO or a link put in place meanwhile: a link is not followed, and a FIFO does not stall
// the pass in open.
constexpr base::OpenFlags kGuardedRead =
    base::OpenFlags::kRead | base::OpenFlags::kNoFollow | base::OpenFlags::kNonBlock;

Result<std::map<std::string, podcastCopy>> loadIndex(base::FileSystem& fs, const std::string& path) {
  std::map<std::string, podcastCopy> index;
  auto info = fs.Lstat(path);
  if (!info.ok()) {
    if (info.error().Has(base::Tag::kNotExist)) return index;
    return info.error();
  }
  if (!info->IsRegular() || info->size > static_cast<int64_t>(kPodcastIndexLimit)) return fail(kMsgBadIndex);
  if (const PodcastIndexHook hook = currentIndexHook()) hook(path);
  // The name may have changed hands since it was looked at: a link is not followed, a FIFO does not stall
  // the pass in open, and what counts is the file actually opened.
  auto file = fs.Open(path, kGuardedRead);
  if (!file.ok()) return file.error();
  auto opened = file->Stat();
  if (!opened.ok()) return opened.error();
  if (!opened->IsRegular() || opened->size > static_cast<int64_t>(kPodcastIndexLimit)) return fail(kMsgBadIndex);
  std::string data;
  char buffer[65536];
  while (data.size() <= kPodcastIndexLimit) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  if (data.size() > kPodcastIndexLimit) return fail(kMsgBadIndex);
  auto value = json::Parse(data);
  if (!value.ok() || !value->is_object()) return fail(kMsgBadIndex);
  for (const auto& [key, entry] : value->items()) {
    podcastCopy copy;
    if (decodeCopy(entry, &copy)) return fail(kMsgBadIndex);
    index[key] = std::move(copy);
  }
  return index;
}

}  // namespace

std::string encodePodcastIndex(const std::map<std::string, podcastCopy>& index) {
  json::Value v = json::Value::object();
  for (const auto& [key, copy] : index) {
    json::Value entry = json::Value::object();
    entry["filename"] = copy.filename;
    entry["sha256"] = copy.sha256;
    entry["size"] = copy.size;
    entry["modified"] = copy.modified;
    v[key] = std::move(entry);
  }
  return json::Encode(v);
}

void SetPodcastIndexHookForTesting(PodcastIndexHook hook) {
  std::lock_guard lock(indexHookMu);
  indexHook = std::move(hook);
}

std::string podcastPartial(const std::string& dir, std::string_view scope, std::string_view id) {
  return base::JoinPath(dir, ".corvellan-" + std::string(scope.substr(0, 12)) + "-" + std::string(id) + ".part");
}

Result<std::string> podcastRoot(const std::string& root, base::FileSystem& fs) {
  auto folder = findFoldedFolder(root, {"PODCAST", "PODCASTS"}, fs);
  if (!folder.ok()) return folder.error();
  switch (folder->outcome) {
    case FoldedFolder::kFound: return folder->path;
    case FoldedFolder::kNotAFolder: return fail(kMsgFolderNotReal);
    case FoldedFolder::kSeveral: return fail(kMsgTwoFolders);
    case FoldedFolder::kNone: break;
  }
  return fail(kMsgNoFolder);
}

std::string podcastFilename(const SiteItem& item) {
  std::string title;
  size_t i = 0;
  for (size_t taken = 0; taken < kPodcastTitleChars && i < item.title.size(); ++taken) {
    size_t len;
    int cp = base::DecodeRune(item.title, i, &len);
    i += len;
    base::AppendRune(&title, cp < 0 ? 0xFFFD : cp);
  }
  return RecordingName(title + " [" + item.id.substr(0, 12) + "]", ".MP3");
}

Error verifyPodcast(const base::Context& ctx, const std::string& path, const SiteItem& item, base::FileSystem& fs) {
  auto info = fs.Lstat(path);
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return Error::New("podcast: not a regular file");
  if (info->size != item.size) return Error::New("podcast: size differs");
  // kNoFollow: a link put in the file's place after the test above is not followed.
  auto file = fs.Open(path, kGuardedRead);
  if (!file.ok()) return file.error();
  base::Digest digest(base::Digest::Algorithm::kSha256);
  contextReader reader(ctx, *file);
  auto read = digestReader(reader, digest);
  if (!read.ok()) return read.error();
  if (Error err = file->Close()) return err;
  if (*read != item.size || digest.FinishHex() != item.sha256) return Error::New("podcast: content differs");
  return {};
}

PodcastSync SiteRemote::SyncPodcasts(const base::Context& ctx, Store& store, const std::string& root,
                                     const std::function<void(const std::string& title)>& progress) {
  base::FileSystem& fs = store.FS();
  base::Clock& clock = *Clock;
  const auto started = clock.SteadyNow();
  PodcastSync out;
  PodcastResult& result = out.result;
  // Whatever ends the call early is recorded once, on the way out.
  auto failed = [&](Error err) {
    diagnostics::Record(Diagnostics,
                        {.operation = "podcast_sync", .kind = "unknown", .durationMs = millisSince(clock, started)});
    out.error = std::move(err);
    return std::move(out);
  };

  const State state = store.Snapshot();
  auto marker = ReadMarker(root, fs);
  if (!marker.ok() || marker->ID != state.config.recorderId) return failed(fail(kMsgWrongRecorder));
  auto destination = splitSiteDestination(state.config.destination);
  if (!destination.ok()) return failed(destination.error());
  const std::string& origin = destination->origin;

  podcastListing listing;
  if (Error err = siteTransport(*this).JSON(
          ctx, {.endpoint = origin, .method = "GET", .path = "/api/podcasts", .authenticated = true}, nullptr,
          [&listing](const json::Value& v) { return decodeListing(v, &listing); })) {
    return failed(err);
  }
  if (!sha256Pattern.Match(listing.scope) || listing.items.size() > kMaxPodcastItems) {
    return failed(fail(kMsgBadSelection));
  }
  result.Selected = static_cast<int64_t>(listing.items.size());
  // Nothing selected: a recorder without a podcast folder is fine.
  if (listing.items.empty()) return out;

  auto folder = podcastRoot(root, fs);
  if (!folder.ok()) return failed(folder.error());
  const std::string& dir = *folder;
  result.Folder = base::BaseName(dir);

  const std::string indexPath = base::JoinPath(root, kPodcastIndexFile);
  auto loaded = loadIndex(fs, indexPath);
  if (!loaded.ok()) return failed(loaded.error());
  std::map<std::string, podcastCopy>& index = *loaded;

  for (const SiteItem& item : listing.items) {
    if (Error err = ctx.Err()) return failed(err);
    if (!validItem(item)) return failed(fail(kMsgBadItem));
    const std::string name = podcastFilename(item);
    const std::string dest = base::JoinPath(dir, name);
    const std::string key = listing.scope + "/" + item.id;
    const auto previousEntry = index.find(key);
    const podcastCopy* previous = previousEntry != index.end() ? &previousEntry->second : nullptr;

    auto info = fs.Lstat(dest);
    if (!info.ok() && info.error().Has(base::Tag::kNotExist)) {
      if (progress) progress(item.title);
      // An earlier copy under the name of an older title is renamed rather than downloaded again, once it
      // proves to be this episode.
      const bool moved = previous != nullptr && previous->filename != name &&
                         lastElement(previous->filename) == previous->filename && previous->sha256 == item.sha256 &&
                         !verifyPodcast(ctx, base::JoinPath(dir, previous->filename), item, fs);
      if (moved) {
        if (Error err = fs.RenameNoReplace(base::JoinPath(dir, previous->filename), dest)) return failed(err);
      } else if (Error err = downloadPodcast(ctx, origin, dir, listing.scope, item, dest, fs)) {
        return failed(err);
      }
      ++result.Added;
    } else if (!info.ok()) {
      return failed(info.error());
    } else if (!info->IsRegular()) {
      return failed(fail(kMsgDestinationTaken));
    } else {
      // An unchanged entry spares reading a file of up to 1 GiB on every pass.
      const bool known = previous != nullptr && previous->filename == name && previous->sha256 == item.sha256 &&
                         previous->size == item.size && info->size == previous->size &&
                         info->ModTimeNanos() == previous->modified;
      if (!known && verifyPodcast(ctx, dest, item, fs)) return failed(fail(kMsgDifferentFile));
      ++result.Kept;
    }

    auto placed = fs.Stat(dest);
    if (!placed.ok()) return failed(placed.error());
    podcastCopy entry{name, item.sha256, placed->size, placed->ModTimeNanos()};
    if (previous == nullptr || !(*previous == entry)) {
      index[key] = std::move(entry);
      if (Error err = WritePrivate(indexPath, encodePodcastIndex(index), fs)) return failed(err);
    }
  }
  return out;
}

Error SiteRemote::downloadPodcast(const base::Context& ctx, const std::string& origin, const std::string& dir,
                                  const std::string& scope, const SiteItem& item, const std::string& dest,
                                  base::FileSystem& fs) {
  // The event is recorded only when the download fails, with what was learnt of the reply by then.
  struct PendingEvent {
    explicit PendingEvent(SiteRemote* s) : site(s) {}
    PendingEvent(const PendingEvent&) = delete;
    PendingEvent& operator=(const PendingEvent&) = delete;
    SiteRemote* site;
    base::Clock::Steady::time_point started = site->Clock->SteadyNow();
    std::string kind = "filesystem";
    long status = 0;
    std::string requestId;
    bool succeeded = false;
    ~PendingEvent() {
      if (succeeded) return;
      diagnostics::Record(site->Diagnostics, {.operation = "podcast_download",
                                              .kind = kind,
                                              .status = status,
                                              .durationMs = millisSince(*site->Clock, started),
                                              .requestId = std::move(requestId)});
    }
  } event{this};

  const std::string partial = podcastPartial(dir, scope, item.id);
  if (auto info = fs.Lstat(partial); info.ok()) {
    if (!info->IsRegular()) return fail(kMsgPartialTaken);
    if (info->size > item.size) return fail(kMsgPartialTooLong);
  } else if (!info.error().Has(base::Tag::kNotExist)) {
    return info.error();
  }

  // Never truncated on opening: what an earlier attempt received is kept and continued.
  auto opened =
      fs.Open(partial, base::OpenFlags::kReadWrite | base::OpenFlags::kCreate | base::OpenFlags::kNoFollow, 0600);
  if (!opened.ok()) return opened.error();
  base::File& file = *opened;
  base::Digest digest(base::Digest::Algorithm::kSha256);
  int64_t offset = 0;
  {
    contextReader reader(ctx, file);
    auto read = digestReader(reader, digest);
    if (!read.ok()) return read.error();
    offset = *read;
  }
  // A file that grew behind our back is not continued: its length no longer tells where the episode stands.
  if (offset > item.size) return fail(kMsgPartialTooLong);

  // Drops the partial file: what it holds can never become the episode.
  auto discard = [&] {
    base::Ignore(file.Close(), "the file is being thrown away");
    base::Ignore(fs.RemoveIfExists(partial), "a partial file left behind is checked and dropped on the next download");
  };

  if (offset < item.size) {
    auto token = credentials(origin);
    if (!token.ok()) return token.error();
    http::Request req;
    req.method = "GET";
    req.url = origin + "/api/podcasts/" + item.id + "/audio";
    req.headers.push_back({"Authorization", "Bearer " + *token});
    if (offset > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSiteTimeout);

    // The reply's head is judged before any byte of its body reaches the partial file.
    bool replied = false;
    int64_t remaining = 0;
    int64_t received = 0;
    bool overrun = false;
    req.onHeaders = [&](const http::Response& head) -> Error {
      replied = true;
      event.status = head.status;
      event.requestId = head.Get(kRequestIDHeader).value_or("");
      if (head.status != 200 && head.status != 206) {
        event.kind = "http";
        return fail(kMsgNotAuthorized);
      }
      const std::string type = lower(head.Get("Content-Type").value_or(""));
      if (type.find("text/html") != std::string::npos || type.find("application/json") != std::string::npos) {
        event.kind = "unexpected_response";
        return fail(kMsgUnexpectedPage);
      }
      if (offset > 0 && head.status == 200) {
        // The site sent the whole episode instead of the rest: start over from its first byte.
        if (Error err = file.TruncateAndRewind()) return err;
        (void)digest.Finish();  // starts the digest over
        offset = 0;
      } else if (head.status == 206) {
        char expected[96];
        std::snprintf(expected, sizeof expected, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, offset, item.size - 1,
                      item.size);
        if (head.Get("Content-Range").value_or("") != expected) return fail(kMsgBadRange);
      }
      remaining = item.size - offset;
      if (auto length = head.Get("Content-Length")) {
        if (decimal(*length) != remaining) return fail(kMsgBadLength);
      }
      return {};
    };
    // Written as it arrives, never held whole in memory; one byte beyond the episode is enough to know that
    // the reply is not this episode.
    req.sink = [&](std::string_view chunk) -> Error {
      if (Error err = ctx.Err()) return err;
      // Reaching that byte ends the exchange even when it closes a chunk: whatever the connection does
      // afterwards, a partial file longer than the episode must not stay behind.
      const int64_t room = remaining + 1 - received;
      const bool beyond = static_cast<int64_t>(chunk.size()) >= room;
      if (beyond) chunk = chunk.substr(0, static_cast<size_t>(room));
      // A failed write is that failure, even in the chunk that went beyond the episode.
      if (Error err = fs.Write(file, chunk)) return err;
      digest.Update(chunk);
      received += static_cast<int64_t>(chunk.size());
      if (!beyond) return {};
      // Stops the exchange; the length test below tells the outcome.
      overrun = true;
      return Error::New("podcast: reply longer than the episode");
    };

    std::shared_ptr<http::Client> client = Client ? Client : http::NewClient();
    auto reply = client->Do(ctx, req);
    if (!reply.ok() && !overrun) {
      // Before the head arrived nothing was received; afterwards the failure belongs to the body (a cut
      // connection, the time limit, a cancelled pass) and passes up as it is, the bytes kept for the next pass.
      if (!replied) {
        event.kind = diagnostics::Classify(reply.error());
        return Error::Wrap(kMsgTransport, reply.error());
      }
      return reply.error();
    }
    if (!replied) return fail(kMsgNotAuthorized);
    if (received < remaining) return fail(kMsgIncomplete);
    if (received > remaining) {
      discard();
      return fail(kMsgIncomplete);
    }
  }

  if (digest.FinishHex() != item.sha256) {
    event.kind = "integrity";
    discard();
    return fail(kMsgDigest);
  }
  if (Error err = fs.Sync(file)) return err;
  if (Error err = file.Close()) return err;
  if (Error err = ctx.Err()) return err;
  if (Error err = fs.RenameNoReplace(partial, dest)) return err;
  event.succeeded = true;
  return {};
}

}  // namespace corvellan::syncer
