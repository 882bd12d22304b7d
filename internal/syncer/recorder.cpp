#include "internal/syncer/recorder.h"

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/syncer/store.h"

namespace corvellan::syncer {

namespace json = base::json;

namespace {
constexpr size_t kMarkerLimit = 4096;
}

std::string encodeMarker(const Marker& marker) {
  json::Value v = json::Value::object();
  v["version"] = marker.Version;
  v["id"] = marker.ID;
  v["name"] = marker.Name;
  return json::Encode(v, 2);
}

Result<Marker> ReadMarker(const std::string& root, base::FileSystem& fs) {
  auto data = fs.ReadAtMost(base::JoinPath(root, kMarkerFile), kMarkerLimit + 1);
  if (!data.ok()) return data.error();
  if (data->size() > kMarkerLimit) return Error::New("identificador muito grande");
  auto value = json::ParseWhole(*data);
  if (!value.ok()) return value.error();
  auto obj = json::Object::From(*value, "marker");
  if (!obj.ok()) return obj.error();
  Marker marker;
  if (Error err = obj->Get("version", &marker.Version)) return err;
  if (Error err = obj->Get("id", &marker.ID)) return err;
  if (Error err = obj->Get("name", &marker.Name)) return err;
  if (marker.Version != 1 || marker.ID.size() != 48) return Error::New("identificador inválido");
  if (auto decoded = base::HexDecode(marker.ID); !decoded.ok()) return decoded.error();
  return marker;
}

Result<Marker> Register(const std::string& root, const std::string& name, base::FileSystem& fs) {
  auto abs = base::AbsPath(root);
  if (!abs.ok()) return abs.error();
  auto info = fs.Stat(*abs);
  if (!info.ok() || !info->IsDir()) return Error::New("selecione a pasta raiz do gravador montado");
  if (auto existing = ReadMarker(*abs, fs); existing.ok()) return existing;

  Marker marker{1, RandomID(), name};
  // A marker that could not be read back would leave the recorder unrecognised, and its file would block
  // every later registration.
  const std::string text = encodeMarker(marker);
  if (text.size() > kMarkerLimit) return Error::New("o nome do gravador é longo demais; escolha um nome mais curto");
  const std::string path = base::JoinPath(*abs, kMarkerFile);
  auto file = fs.Open(path, base::OpenFlags::kWrite | base::OpenFlags::kCreate | base::OpenFlags::kExclusive |
                                base::OpenFlags::kNoFollow, 0600);
  if (!file.ok()) return Error::Wrap("não foi possível criar o identificador no gravador", file.error());
  // The umask may have taken bits away; the mode asked for is the mode wanted. A file system without
  // permission bits (FAT through a driver in user space) cannot set them, and there they protect nothing.
  Error err = fs.Chmod(*file, 0600);
  if (err && (err.Has(ENOSYS) || err.Has(EOPNOTSUPP) || err.Has(ENOTSUP))) err = Error();
  if (!err) err = fs.Write(*file, text);
  if (!err) err = fs.Sync(*file);
  Error closeErr = file->Close();
  if (err) {
    // A half-written marker would make the recorder unrecognisable and block a new registration.
    base::Ignore(fs.Remove(path), "the write's own error is the one to report");
    return err;
  }
  if (closeErr) return closeErr;
  return marker;
}

Result<FoldedFolder> findFoldedFolder(const std::string& root, std::initializer_list<std::string_view> names,
                                      base::FileSystem& fs) {
  auto entries = fs.ReadDir(root);
  if (!entries.ok()) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
  FoldedFolder out;
  for (const base::DirEntry& entry : *entries) {
    if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return json::EqualFold(entry.name, n); })) {
      continue;
    }
    if (entry.type != base::EntryType::kDir) return FoldedFolder{FoldedFolder::kNotAFolder, ""};
    if (out.outcome == FoldedFolder::kFound) return FoldedFolder{FoldedFolder::kSeveral, ""};
    out = {FoldedFolder::kFound, base::JoinPath(root, entry.name)};
  }
  return out;
}

}  // namespace corvellan::syncer
