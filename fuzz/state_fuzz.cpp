// The files the program reads back from disk: state.json and recorder.json through the store's opening,
// the recorder's marker, the names index on the recorder, and the stored credential record with its site
// session. The first byte of an input picks the file ('0' to '5'); the rest is its content.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/site.h"
#include "internal/syncer/site_internal.h"
#include "internal/syncer/site_names.h"
#include "internal/syncer/store.h"
#include "internal/syncer/vault.h"

using namespace corvellan;
using namespace corvellan::syncer;

namespace {

// Writes the files of one case into a clean folder; an empty view leaves that file out.
std::string Folder(const std::string& name, std::string_view state, std::string_view recorder) {
  const std::string dir = fuzz::Scratch().Join(name);
  for (const char* file : {"state.json", "recorder.json", kMarkerFile, kNamesIndexFile.data()}) {
    if (base::RemoveIfExists(base::JoinPath(dir, file))) std::abort();
  }
  if (!state.empty()) base::WriteTestFile(base::JoinPath(dir, "state.json"), state);
  if (!recorder.empty()) base::WriteTestFile(base::JoinPath(dir, "recorder.json"), recorder);
  if (base::MkdirAll(dir, 0700)) std::abort();
  return dir;
}

void OpenState(std::string_view state, std::string_view recorder) {
  auto store = OpenStore(Folder("store", state, recorder));
  if (!store.ok()) {
    FUZZ_CHECK(!store.error().Message().empty(), "a refused state has a reason");
    return;
  }
  // What the store writes it reads back unchanged.
  const std::string written = encodeState((*store)->Snapshot());
  auto again = OpenStore(Folder("again", written, ""));
  FUZZ_CHECK(again.ok(), "a written state opens");
  FUZZ_CHECK(encodeState((*again)->Snapshot()) == written, "a written state reads back unchanged");
}

void MarkerFile(std::string_view text) {
  const std::string dir = Folder("marker", "", "");
  base::WriteTestFile(base::JoinPath(dir, kMarkerFile), text);
  auto marker = ReadMarker(dir);
  if (!marker.ok()) return;
  FUZZ_CHECK(marker->ID.size() == 48, "a marker's identifier has 48 digits");
  base::WriteTestFile(base::JoinPath(dir, kMarkerFile), encodeMarker(*marker));
  auto again = ReadMarker(dir);
  FUZZ_CHECK(again.ok() && again->ID == marker->ID && again->Name == marker->Name, "a written marker reads back");
}

void NamesIndex(std::string_view text) {
  const std::string dir = Folder("names", "", "");
  base::WriteTestFile(base::JoinPath(dir, std::string(kNamesIndexFile)), text);
  auto index = readNamesIndex(dir);
  if (!index.ok()) return;
  base::WriteTestFile(base::JoinPath(dir, std::string(kNamesIndexFile)), encodeNamesIndex(*index));
  auto again = readNamesIndex(dir);
  FUZZ_CHECK(again.ok() && *again == *index, "a written names index reads back");
}

// The stored form compacts the token's white space, so a record read back carries the same token JSON, and
// from the first write on its bytes no longer change.
bool SameRecord(const Credentials& a, const Credentials& b, bool sameTokenBytes) {
  if (a.SiteURL != b.SiteURL || a.ClientID != b.ClientID || a.ClientSecret != b.ClientSecret) return false;
  if (sameTokenBytes || a.Token.empty() || b.Token.empty()) return a.Token == b.Token;
  auto ta = base::json::Parse(a.Token);
  auto tb = base::json::Parse(b.Token);
  return ta.ok() && tb.ok() && *ta == *tb;
}

void CredentialRecord(std::string_view text) {
  auto record = decodeCredentials(text);
  if (record.ok()) {
    auto encoded = encodeCredentials(*record);
    if (encoded.ok()) {
      auto again = decodeCredentials(*encoded);
      FUZZ_CHECK(again.ok() && SameRecord(*again, *record, false), "a written credential record reads back");
      auto twice = encodeCredentials(*again);
      FUZZ_CHECK(twice.ok() && *twice == *encoded, "writing a record read back gives the same bytes");
    }
  }
  auto session = decodeSiteSession(text);
  if (session.ok()) {
    auto again = decodeSiteSession(encodeSiteSession(*session));
    FUZZ_CHECK(again.ok() && again->siteToken == session->siteToken && again->expires == session->expires &&
                   again->uploadAllowed == session->uploadAllowed,
               "a written site session reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view content = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: OpenState(content, ""); break;
    case 1: OpenState("", content); break;
    case 2: {
      auto parts = fuzz::Split(content);
      OpenState(parts[0], parts.size() > 1 ? parts[1] : "");
      break;
    }
    case 3: MarkerFile(content); break;
    case 4: NamesIndex(content); break;
    case 5: CredentialRecord(content); break;
  }
  return 0;
}
