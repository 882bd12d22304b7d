/*
 * Backs the test helpers: a mkdtemp folder that RemoveTree deletes when the TempDir goes, file
 * reads and writes that abort on failure, and seeded random bytes.
 */
#include "internal/base/testing.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/base/files.h"

namespace corvellan::base {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvellan-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::Join(std::string_view relative) const { return JoinPath(path_, relative); }

void WriteTestFile(const std::string& path, std::string_view data) {
  if (MkdirAll(DirName(path), 0755)) std::abort();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string TestBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  // Each byte is the low eight bits of one mt19937 draw, so a given seed yields the same bytes on
  // every run.
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

void RemoveTree(const std::string& path) {
  // Tests take write bits away to provoke failures; give them back so the tree can go.
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // The first pass gives each folder back owner read, write and search, so the second pass
        // can list and empty it.
        if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      32, FTW_PHYS);
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        // FTW_DEPTH visits entries before their folder, so each folder is already empty when it is
        // removed; failures are ignored.
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

}  // namespace corvellan::base
