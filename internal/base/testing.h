// Helpers for tests: throw-away folders and quick file writes. Not used by the program itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvellan::base {

// A fresh folder under the system's temporary folder, removed with everything in it when the owner goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes a file (creating missing folders), aborting the test program on failure.
void WriteTestFile(const std::string& path, std::string_view data);
std::string ReadTestFile(const std::string& path);
// `size` bytes of repeatable noise (the same seed gives the same bytes), for recordings in tests.
std::string TestBytes(size_t size, uint32_t seed);
// Removes a tree; used by TempDir.
void RemoveTree(const std::string& path);

}  // namespace corvellan::base
