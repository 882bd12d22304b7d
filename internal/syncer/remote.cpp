#include "internal/syncer/remote.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/syncer/blob.h"
#include "internal/syncer/context_reader.h"
#include "internal/syncer/site.h"
#include "internal/syncer/tags.h"

namespace corvellan::syncer {

namespace json = base::json;

namespace {

const std::vector<std::string> kGlobalOptions = {"--contimeout", "15s", "--timeout", "60s", "--retries", "1",
                                                 "--low-level-retries", "3"};
constexpr std::string_view kSessionPrefix = "RCLONE_CONFIG_CORVELLAN_";

std::string trim(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool validJSON(const std::string& text) { return nlohmann::json::accept(text); }

// The rclone command a run is about, for the failure message.
std::string verbOf(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "check" || a == "mkdir" || a == "copyto" || a == "lsjson") return a;
  }
  return "a operação";
}

// Hidden name of a local copy in progress; left-overs of a killed run are swept at the next copy there.
constexpr std::string_view kLocalPartPrefix = ".corvellan-part-";

std::string withoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool equalFoldHex(std::string_view a, std::string_view b) { return json::EqualFold(a, b); }

// A failed run: the context's own error when it ended, otherwise what rclone was doing and why it failed.
Error runFailure(const base::Context& ctx, const std::vector<std::string>& args, const Error& cause) {
  if (Error err = ctx.Err()) return err;
  return Error::Replace("rclone não concluiu " + verbOf(args) +
                            "; confira a conexão, a autorização e o espaço no destino (" + cause.Message() + ")",
                        cause);
}

// Moves a whole local copy from its hidden name onto the recording's name. The copy counts only once its
// bytes are on disk, it holds the name (never replacing a file) and the name itself is on disk: rclone does
// not flush a local target, and a name that a power cut could take back is no delivery. After a failed
// folder flush the name stays; the next attempt finds it by its size and MD5 without copying again. A file
// system that cannot flush a folder at all (some network and shared folders answer that the call does not
// apply) keeps names as safely as it can: there the delivery counts, or it would fail every first attempt.
Error placeLocalCopy(base::FileSystem& fs, const std::string& part, const std::string& target,
                     const std::string& folder) {
  {
    auto file = fs.Open(part, base::OpenFlags::kRead | base::OpenFlags::kNoFollow);
    if (!file.ok()) return file.error();
    if (Error err = fs.Sync(*file)) return err;
    if (Error err = file->Close()) return err;
  }
  if (Error err = fs.RenameNoReplace(part, target)) return err;
  Error flushed = fs.SyncDir(folder);
  if (flushed.Has(EINVAL) || flushed.Has(ENOTSUP) || flushed.Has(EOPNOTSUPP) || flushed.Has(ENOSYS)) return {};
  return flushed;
}

// The regular files of a local destination folder under their real names, with the MD5 of those named in
// `wanted` (the only ones compared with a job). rclone's listing cannot serve here: it spells a name in its
// own portable form, a control character as a look-alike symbol, so a copy placed under a name such as
// "ctl\x01x.mp3" would never be found under it. Links are left out, as rclone leaves them out.
Result<std::vector<RemoteFile>> localFiles(const base::Context& ctx, base::FileSystem& fs, const std::string& folder,
                                           const std::set<std::string>& wanted) {
  auto entries = fs.ReadDir(folder);
  if (!entries.ok()) return entries.error();
  std::vector<RemoteFile> out;
  for (const base::DirEntry& entry : *entries) {
    const std::string path = folder + "/" + entry.name;
    if (entry.type == base::EntryType::kOther) {
      auto info = fs.Lstat(path);
      if (!info.ok()) {
        if (info.error().Has(base::Tag::kNotExist)) continue;
        return info.error();
      }
      if (!info->IsRegular()) continue;
    } else if (entry.type != base::EntryType::kFile) {
      continue;
    }
    RemoteFile file;
    file.Name = entry.name;
    if (wanted.contains(entry.name)) {
      auto opened = fs.Open(path, base::OpenFlags::kRead | base::OpenFlags::kNoFollow | base::OpenFlags::kNonBlock);
      if (!opened.ok()) {
        if (opened.error().Has(base::Tag::kNotExist)) continue;  // removed since the folder was read
        return opened.error();
      }
      base::Digest md5(base::Digest::Algorithm::kMd5);
      contextReader reader(ctx, *opened);
      auto size = digestReader(reader, md5);
      if (!size.ok()) return size.error();
      if (Error err = opened->Close()) return err;
      file.Size = *size;
      file.Hashes["md5"] = md5.FinishHex();
    }
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace

Result<std::string> FindRclone(base::FileSystem& fs) {
  std::string self = base::ExecutablePath();
  if (!self.empty()) {
    std::string beside = base::JoinPath(base::DirName(self), "rclone");
    if (auto info = fs.Stat(beside); info.ok() && !info->IsDir()) return beside;
  }
  std::string found = base::LookPath("rclone");
  if (!found.empty()) return found;
  return Error::New("rclone não encontrado; extraia o pacote completo, incluindo o rclone, na mesma pasta");
}

Error Rclone::SaveCredentials(const Credentials& credentials) {
  std::lock_guard lock(mu);
  return Vault->Save(credentials);
}

Result<std::string> Rclone::run(const base::Context& ctx, const std::vector<std::string>& args,
                                const std::optional<std::vector<std::string>>& env) {
  base::ProcessOptions options;
  options.path = Binary;
  options.args = args;
  options.env = env;
  auto result = base::RunProcess(ctx, options);
  if (result.ok()) return std::move(result->out);
  return result.error();
}

Result<std::string> Rclone::command(const base::Context& ctx, const std::vector<std::string>& args) {
  std::lock_guard lock(mu);
  if (!LocalOnly) {
    if (auto* session = dynamic_cast<SessionVault*>(Vault.get())) return sessionCommand(ctx, *session, args);
  }

  auto config = base::TempFile::Create(Dir, ".rclone-", FS);
  if (!config.ok()) return config.error();
  Credentials credentials;
  if (!LocalOnly) {
    auto loaded = Vault ? Vault->Load() : Result<Credentials>(Error::New("sem cofre"));
    if (!loaded.ok()) {
      return Error::New("conecte o Google Drive; o cofre de credenciais do sistema precisa estar desbloqueado");
    }
    credentials = std::move(*loaded);
    if (hasLineBreak(credentials.ClientID) || hasLineBreak(credentials.ClientSecret) ||
        hasLineBreak(credentials.Token)) {
      return Error::New("credenciais inválidas");
    }
    std::string text = "[corvellan]\ntype = drive\nclient_id = " + credentials.ClientID +
                       "\nclient_secret = " + credentials.ClientSecret + "\nscope = drive.file\ntoken = " +
                       credentials.Token + "\n";
    if (Error err = config->Write(text)) return err;
  }
  if (Error err = config->file().Close()) return err;

  std::vector<std::string> argv{"--config", config->path()};
  argv.insert(argv.end(), kGlobalOptions.begin(), kGlobalOptions.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = run(ctx, argv, std::nullopt);

  if (!LocalOnly) {
    // rclone writes a renewed token back into its configuration; keep it before anything else, even when
    // the run itself failed, or the renewed refresh chain would be lost.
    if (auto text = FS->ReadFile(config->path(), size_t{1} << 20); text.ok()) {
      size_t start = 0;
      while (start <= text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line = trim(std::string_view(*text).substr(start, end - start));
        start = end + 1;
        if (line.rfind("token = ", 0) != 0) continue;
        std::string token = trim(std::string_view(line).substr(8));
        if (token == credentials.Token || !validJSON(token)) continue;
        credentials.Token = token;
        if (Vault->Save(credentials)) {
          return Error::New("não foi possível salvar a autorização renovada no cofre do sistema");
        }
      }
    }
  }

  if (!output.ok()) return runFailure(ctx, args, output.error());
  return output;
}

Result<std::string> Rclone::sessionCommand(const base::Context& ctx, SessionVault& vault,
                                           const std::vector<std::string>& args) {
  auto credentials = vault.Fresh(ctx);
  if (!credentials.ok()) return credentials.error();
  std::vector<std::string> argv{"--config", ""};
  argv.insert(argv.end(), kGlobalOptions.begin(), kGlobalOptions.end());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (std::string& entry : base::Environ()) {
    if (entry.compare(0, kSessionPrefix.size(), kSessionPrefix) != 0) env.push_back(std::move(entry));
  }
  env.push_back("RCLONE_CONFIG_CORVELLAN_TYPE=drive");
  env.push_back("RCLONE_CONFIG_CORVELLAN_CLIENT_ID=" + credentials->ClientID);
  env.push_back("RCLONE_CONFIG_CORVELLAN_CLIENT_SECRET=" + credentials->ClientSecret);
  env.push_back("RCLONE_CONFIG_CORVELLAN_TOKEN=" + credentials->Token);
  env.push_back("RCLONE_CONFIG_CORVELLAN_SCOPE=drive.file");
  auto output = run(ctx, argv, env);
  base::Cleanse(&credentials->Token);
  base::Cleanse(&credentials->ClientSecret);
  for (std::string& entry : env) {
    if (entry.compare(0, kSessionPrefix.size(), kSessionPrefix) == 0) base::Cleanse(&entry);
  }
  if (!output.ok()) return runFailure(ctx, args, output.error());
  return output;
}

Result<std::vector<RemoteFile>> Rclone::files(const base::Context& ctx, const std::string& folder) {
  if (auto made = command(ctx, {"mkdir", folder}); !made.ok()) return made.error();
  auto listing = command(ctx, {"lsjson", folder, "--files-only", "--hash-type", "MD5"});
  if (!listing.ok()) return listing.error();
  auto invalid = [](Error cause) { return Error::Wrap("resposta inválida do destino", cause); };
  auto value = json::Parse(*listing);
  if (!value.ok()) return invalid(value.error());
  std::vector<RemoteFile> out;
  if (value->is_null()) return out;
  if (!value->is_array()) return invalid(Error::New("json: cannot read listing"));
  for (const json::Value& element : *value) {
    auto obj = json::Object::From(element, "file");
    if (!obj.ok()) return invalid(obj.error());
    RemoteFile file;
    if (Error err = obj->Get("Name", &file.Name)) return invalid(err);
    if (Error err = obj->Get("Size", &file.Size)) return invalid(err);
    if (Error err = obj->Get("IsDir", &file.IsDir)) return invalid(err);
    if (const json::Value* hashes = obj->Find("Hashes")) {
      if (!hashes->is_object()) return invalid(obj->TypeError("Hashes", "map"));
      for (auto it = hashes->begin(); it != hashes->end(); ++it) {
        if (it.value().is_null()) continue;
        if (!it.value().is_string()) return invalid(Error::New("json: cannot read file.Hashes"));
        file.Hashes[it.key()] = it.value().get<std::string>();
      }
    }
    out.push_back(std::move(file));
  }
  return out;
}

bool same(const RemoteFile& file, const Job& job) {
  for (const auto& [name, digest] : file.Hashes) {
    if (json::EqualFold(name, "md5")) return file.Size == job.size && equalFoldHex(digest, job.md5);
  }
  return false;
}

Result<std::string> Rclone::Upload(const base::Context& ctx, Store& store, const Job& job) {
  if (!store.InScope(job.path)) return Error::New("envio bloqueado: arquivo fora de RECORDER");
  if (job.destination.rfind("site:", 0) == 0) {
    if (!Site) return Error::New("conecte o aplicativo à biblioteca");
    return Site->Upload(ctx, store, job);
  }
  if (Error err = VerifyFile(store.Blob(job.sha256), job, store.FS())) return err;

  const std::string jobFolder = base::DirName(job.path);
  const std::string remoteFolder =
      jobFolder == "." ? job.destination : withoutTrailingSlash(job.destination) + "/" + jobFolder;
  const bool local = job.destination.rfind('/', 0) == 0;
  // rclone creates the folder either way; a local one is then read directly, under its files' real names.
  auto list = [&](const std::set<std::string>& wanted) -> Result<std::vector<RemoteFile>> {
    if (!local) return files(ctx, remoteFolder);
    if (auto made = command(ctx, {"mkdir", remoteFolder}); !made.ok()) return made.error();
    return localFiles(ctx, store.FS(), withoutTrailingSlash(remoteFolder), wanted);
  };
  auto delivered = [&](const std::string& name) { return jobFolder == "." ? name : jobFolder + "/" + name; };

  const std::string baseName = base::BaseName(job.path);
  const size_t dot = baseName.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : baseName.substr(dot);
  const std::string stem = baseName.substr(0, baseName.size() - extension.size());
  const std::string candidates[] = {baseName, stem + " [" + job.sha256.substr(0, 12) + "]" + extension,
                                    stem + " [" + job.sha256 + "]" + extension};
  auto listing = list({std::begin(candidates), std::end(candidates)});
  if (!listing.ok()) return listing.error();
  std::string chosen;
  for (const std::string& candidate : candidates) {
    std::vector<const RemoteFile*> matches;
    for (const RemoteFile& f : *listing) {
      if (f.Name == candidate) matches.push_back(&f);
    }
    if (matches.size() > 1) {
      return Error::New("existem arquivos duplicados chamados " + candidate +
                        " no destino; nenhuma cópia foi removida");
    }
    if (matches.size() == 1) {
      if (same(*matches[0], job)) return delivered(candidate);
      continue;
    }
    chosen = candidate;
    break;
  }
  if (chosen.empty()) return Error::New("conflito de nomes no destino; os arquivos foram preservados");

  const std::string target = withoutTrailingSlash(remoteFolder) + "/" + chosen;
  // --ignore-existing: the rclone this program ships with replaces an existing, different target even under
  // --immutable; a file that appeared after the listing must be left as it is (the check below then fails).
  if (job.destination.rfind('/', 0) != 0) {
    auto copied = command(ctx, {"copyto", store.Blob(job.sha256), target, "--immutable", "--checksum",
                                "--no-update-modtime", "--ignore-existing"});
    if (!copied.ok()) return copied.error();
  } else {
    // rclone writes a local target in place, so a copy cut short (the program stopped or killed) would leave
    // a short file under the recording's own name. A local copy goes to a hidden name beside the target and
    // is moved onto the name only when whole, never replacing a file.
    const std::string folder = withoutTrailingSlash(remoteFolder);
    base::FileSystem& fs = store.FS();
    // Hidden copies of earlier attempts cut short are swept here. One that cannot be removed (another
    // user's, say) must not hold up every delivery into the folder: it stays hidden and is tried again at
    // the next delivery.
    for (const RemoteFile& f : *listing) {
      if (f.Name.rfind(kLocalPartPrefix, 0) == 0) {
        base::Ignore(fs.RemoveIfExists(folder + "/" + f.Name),
                     "a leftover that stays is swept on the next delivery");
      }
    }
    const std::string part = folder + "/" + std::string(kLocalPartPrefix) + RandomID();
    auto copied = command(ctx, {"copyto", store.Blob(job.sha256), part, "--immutable", "--checksum",
                                "--no-update-modtime", "--ignore-existing"});
    Error moved = copied.ok() ? placeLocalCopy(fs, part, target, folder) : copied.error();
    if (moved) {
      base::Ignore(fs.RemoveIfExists(part), "a leftover that stays is swept on the next delivery");
      // A file that took the name meanwhile is left as it is and caught by the listing below; any other
      // failure ends the attempt with its own error.
      if (!copied.ok() || !moved.Has(EEXIST)) return moved;
    }
  }

  auto after = list({chosen});
  if (!after.ok()) return after.error();
  int count = 0;
  bool matching = false;
  for (const RemoteFile& f : *after) {
    if (f.Name != chosen) continue;
    ++count;
    matching = same(f, job);
  }
  if (count == 1 && matching) return delivered(chosen);
  return Error::New(
      "o destino ainda não confirmou uma cópia única com tamanho e MD5 corretos; a cópia local foi mantida");
}

QueueStep ProcessOne(const base::Context& ctx, Store& store, Rclone& remote) {
  const base::Time now = store.TimeSource().Now();
  std::optional<Job> due;
  for (const Job& job : store.Snapshot().jobs) {
    if (job.Completed() || !store.InScope(job.path) || job.nextAttempt > now) continue;
    due = job;
    break;
  }
  if (!due) return {};
  const Job job = *due;

  auto result = remote.Upload(ctx, store, job);
  std::string deliveredPath = result.ok() ? *result : "";
  Error failure = result.ok() ? Error() : result.error();
  bool removed = false;
  if (failure.Has(kRemovedBySite)) {
    removed = true;
    failure = Error();
    deliveredPath = job.path;
  }
  if (!failure && !store.Snapshot().config.recorderOnly) failure = store.RetainPersonal(deliveredPath, job);
  if (Error err = ctx.Err()) return {true, err};

  Error recorded = store.Update([&](State& state) {
    for (Job& j : state.jobs) {
      if (j.id != job.id) continue;
      if (!failure) {
        j.status = std::string(removed ? kStatusRemoved : kStatusUploaded);
        j.remotePath = deliveredPath;
        j.error.clear();
        j.nextAttempt = base::Time();
      } else {
        // A damaged count read from disk must never make the back-off shrink, go negative or overflow.
        if (j.attempts < 0) j.attempts = 0;
        if (j.attempts < std::numeric_limits<int64_t>::max()) ++j.attempts;
        j.error = failure.Message();
        const auto backOff = std::chrono::seconds(int64_t{1} << std::min<int64_t>(j.attempts, 8));
        j.nextAttempt = store.TimeSource().Now().Add(backOff);
      }
      break;
    }
    return Error();
  });
  if (recorded) return {true, recorded};
  if (failure) return {true, failure};

  cleanupBlob(store, job.sha256);
  if (store.Borrowed()) {
    if (Error err = store.CleanUploaded()) return {true, err};
  }
  return {true, Error()};
}

}  // namespace corvellan::syncer
