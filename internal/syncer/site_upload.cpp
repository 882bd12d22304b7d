// Resumable uploads of queued recordings to the site: the site keeps where an upload stands, the client keeps
// nothing between attempts and counts a recording as delivered only on a receipt that matches it.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "internal/base/files.h"
#include "internal/base/hex.h"
#include "internal/syncer/site.h"
#include "internal/syncer/site_transport.h"
#include "internal/syncer/staging.h"

namespace corvellan::syncer {

namespace json = base::json;

namespace {

constexpr std::string_view kMsgUploadsOff =
    "esta autorização permite baixar a seleção; o envio de gravações está desativado";
constexpr std::string_view kMsgOutOfScope = "envio bloqueado: arquivo fora de RECORDER";
constexpr std::string_view kMsgBadRemoval = "recibo de remoção inválido; a cópia local foi preservada";
constexpr std::string_view kMsgBadUploadID = "identificador de envio inválido";
constexpr std::string_view kMsgNotConfirmed = "o site ainda não confirmou o áudio; a cópia local foi preservada";
constexpr std::string_view kMsgBadReceipt = "recibo inválido; a cópia local foi preservada";
constexpr std::string_view kMsgStalled = "o envio não avançou; a cópia local foi preservada";
constexpr std::string_view kMsgUnverified = "o site não confirmou tamanho e SHA-256; a cópia local foi preservada";

Error fail(std::string_view message) { return Error::New(std::string(message)); }

// The site's item is the job's recording: same content, same size, and an identifier of the site's form.
bool matches(const SiteItem& item, const Job& job) {
  return item.sha256 == job.sha256 && item.size == job.size && item.id.size() == kSiteIDLength;
}

}  // namespace

std::string siteRecordingFolder(const std::string& siteFolder, const std::string& jobPath) {
  size_t slash = jobPath.rfind('/');
  if (slash == std::string::npos) return siteFolder;
  return siteFolder + "/" + jobPath.substr(0, slash);
}

Error decodeSiteReceipt(const json::Value& value, siteReceipt* receipt) {
  auto object = json::Object::From(value, "receipt");
  if (!object.ok()) return object.error();
  if (const json::Value* item = object->Find("item")) {
    if (Error err = decodeSiteItem(*item, &receipt->item)) return err;
  }
  for (Error err : {object->Get("verified", &receipt->verified), object->Get("removed", &receipt->removed),
                    object->Get("uploadId", &receipt->uploadId), object->Get("offset", &receipt->offset)}) {
    if (err) return err;
  }
  return {};
}

Result<std::string> SiteRemote::Upload(const base::Context& ctx, Store& store, const Job& job) {
  if (!UploadAllowed()) return fail(kMsgUploadsOff);
  if (!store.InScope(job.path)) return fail(kMsgOutOfScope);
  const std::string blob = store.Blob(job.sha256);
  // Nothing is sent for a copy that no longer matches its job.
  if (Error err = VerifyFile(blob, job, store.FS())) return err;
  auto destination = splitSiteDestination(job.destination);
  if (!destination.ok()) return destination.error();
  const std::string& origin = destination->origin;

  // One receipt for the whole attempt: a member that a reply leaves out keeps what an earlier reply said.
  siteReceipt receipt;
  auto intoReceipt = [&receipt](const json::Value& v) { return decodeSiteReceipt(v, &receipt); };

  json::Value open = json::Value::object();
  if (!job.fileDate.empty()) open["fileDate"] = job.fileDate;
  open["filename"] = base::BaseName(job.path);
  open["folder"] = siteRecordingFolder(destination->folder, job.path);
  open["recorder"] = job.recorderId;
  open["sha256"] = job.sha256;
  open["size"] = job.size;
  open["sourcePath"] = job.path;
  if (Error err = siteTransport(*this).JSON(
          ctx, {.endpoint = origin, .method = "POST", .path = "/api/uploads", .authenticated = true}, &open,
          intoReceipt))
    return err;

  if (receipt.removed) {
    if (matches(receipt.item, job)) return errRemovedBySite();
    return fail(kMsgBadRemoval);
  }

  if (!receipt.uploadId.empty()) {
    // The identifier goes into request paths: only the site's own form passes.
    if (!base::IsHex(receipt.uploadId, 24)) return fail(kMsgBadUploadID);
    const std::string uploadPath = "/api/uploads/" + receipt.uploadId;
    if (Error err = siteTransport(*this).JSON(
            ctx, {.endpoint = origin, .method = "POST", .path = uploadPath + "/status", .authenticated = true}, nullptr,
            intoReceipt))
      return err;

    auto file = store.FS().Open(blob, base::OpenFlags::kRead);
    if (!file.ok()) return file.error();
    // Every chunk is read from the file opened here, through its descriptor, even if the name were
    // replaced meanwhile; the HTTP client streams the range and never holds a chunk whole.
    const std::string source = "/proc/self/fd/" + std::to_string(file->fd());

    while (!receipt.verified) {
      const int64_t from = receipt.offset;
      if (from < 0 || from >= job.size) return fail(kMsgNotConfirmed);
      const int64_t to = std::min(job.size, from + kSiteChunkSize);
      char range[96];
      std::snprintf(range, sizeof range, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, from, to - 1, job.size);
      SiteBody chunk;
      chunk.file = base::http::Request::FileRange{source, from, to - from};
      auto reply = siteTransport(*this).Send(
          ctx, {.endpoint = origin,
                .method = "PUT",
                .path = uploadPath,
                .body = &chunk,
                .contentLength = to - from,
                .authenticated = true,
                .headers = {{"Content-Type", "application/octet-stream"}, {"Content-Range", range}}});
      if (!reply.ok()) return reply.error();
      auto value = json::Parse(*reply);
      if (!value.ok() || decodeSiteReceipt(*value, &receipt)) return fail(kMsgBadReceipt);
      if (receipt.verified) break;
      // The site's offset, not our own count, says where to go on; it must have moved forward.
      if (receipt.offset <= from || receipt.offset > job.size) return fail(kMsgStalled);
    }
  }

  if (receipt.verified && matches(receipt.item, job)) return job.path;
  return fail(kMsgUnverified);
}

}  // namespace corvellan::syncer
