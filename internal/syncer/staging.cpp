#include "internal/syncer/staging.h"

#include <fcntl.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"

namespace corvellan::syncer {

Error VerifyFile(const std::string& path, const Job& job) {
  auto file = base::File::Open(path, O_RDONLY);
  if (!file.ok()) return file.error();
  base::Digest sha(base::Digest::Algorithm::kSha256);
  std::string buffer(1 << 16, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    sha.Update(buffer.data(), *n);
    total += static_cast<int64_t>(*n);
  }
  if (total != job.size || sha.FinishHex() != job.sha256) {
    return Error::New("a cópia local falhou na verificação; ela foi mantida para diagnóstico");
  }
  return {};
}

}  // namespace corvellan::syncer
