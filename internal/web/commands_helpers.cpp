/*
 * Builds two plain values for the panel's commands: the Drive destination text from a typed folder
 * name, and the argument list that makes a login start repeat this run's mode. folderDestination
 * trims the name, falls back to the default folder, rejects absolute or drive-like names, then
 * checks each slash-separated part.
 */
#include "internal/web/commands.h"

namespace corvellan::web {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

base::Result<std::string> folderDestination(std::string_view raw) {
  std::string_view folder = trimSpace(raw);
  if (folder.empty()) folder = "Shiurim";
  // front() is safe because folder cannot be empty here: an empty trim was already replaced by the
  // default.
  if (folder.find_first_of("\\:\r\n") != std::string_view::npos || folder.front() == '/') {
    return base::Error::New("use um nome de pasta relativo, como Shiurim");
  }
  size_t start = 0;
  while (true) {
    const size_t end = folder.find('/', start);
    // Example: "a//b" gives an empty part between the slashes, and "Aulas/" gives an empty last
    // part; both are refused below.
    const std::string_view part = folder.substr(start, end == std::string_view::npos ? folder.npos : end - start);
    if (part.empty() || part == "." || part == "..") return base::Error::New("nome de pasta inválido");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "corvellan:" + std::string(folder);
}

std::vector<std::string> startupArguments(const RunMode& mode) {
  std::vector<std::string> args;
  if (!mode.borrowed) args.push_back("--trusted-computer");
  // The site option defaults to the library site, so Drive and local-folder runs must say "no site"
  // explicitly, and a local-folder run cannot start without its folder.
  args.push_back("--site");
  args.push_back(mode.site);
  if (mode.localOnly) {
    args.push_back("--local-destination");
    args.push_back(mode.localDestination);
  }
  // The archive pair always comes after the site and local pairs, so callers that compare whole
  // vectors depend on this order.
  if (!mode.personalArchive.empty()) {
    args.push_back("--keep-recordings");
    args.push_back(mode.personalArchive);
  }
  return args;
}

}  // namespace corvellan::web
