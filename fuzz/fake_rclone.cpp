// Stands in for rclone in the listing target: "lsjson" prints the file named by CORVELLAN_FUZZ_LISTING,
// every other command succeeds without doing anything.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "lsjson") != 0) continue;
    const char* path = std::getenv("CORVELLAN_FUZZ_LISTING");
    if (path == nullptr) return 2;
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return 2;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, stdout);
    std::fclose(in);
    return 0;
  }
  return 0;
}
