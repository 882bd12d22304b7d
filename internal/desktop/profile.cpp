/*
 * Reads the installation profile. ParseProfile matches whole trimmed lines exactly, and
 * InstalledProfile reads launch.ini beside the executable, giving the empty profile on any
 * failure.
 */
#include "internal/base/files.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/platform.h"

namespace corvellan::desktop {

namespace {
std::string_view trim(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(space);
  return s.substr(begin, end - begin + 1);
}
}  // namespace

Profile ParseProfile(std::string_view text) {
  Profile profile;
  bool keep = false;
  size_t start = 0;
  // Using <= also visits the text after the last line feed, so a final line without one still
  // counts.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    if (line == "Personal=1") profile.personal = true;
    if (line == "KeepRecordings=1") keep = true;
    start = end + 1;
  }
  // KeepRecordings on its own is ignored; both lines are needed, in either order.
  profile.keepRecordings = profile.personal && keep;
  return profile;
}

Profile InstalledProfile(base::FileSystem& fs) {
  auto exe = platform::Executable();
  if (!exe.ok()) return {};
  auto text = fs.ReadFile(base::JoinPath(base::DirName(*exe), "launch.ini"), 1 << 20);
  if (!text.ok()) return {};
  return ParseProfile(*text);
}

}  // namespace corvellan::desktop
