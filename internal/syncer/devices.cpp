// The recorder picker: which mounted volumes to offer, and which to suggest.
#include <string>

#include "internal/base/files.h"
#include "internal/base/utf8.h"
#include "internal/syncer/recorder.h"
#include "internal/syncer/volumes.h"

namespace corvellan::syncer {

namespace {

// Upper-cases a volume name far enough to look for the model token: every character whose upper-case form
// holds ASCII letters is mapped (ASCII itself, the long s, sharp s and the Latin ligatures); the rest cannot
// contribute to "WS883" and stays as it is.
std::string upperForToken(const std::string& name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t len;
    int cp = base::DecodeRune(name, i, &len);
    if (cp >= 'a' && cp <= 'z') {
      out.push_back(static_cast<char>(cp - 'a' + 'A'));
    } else if (cp == 0x017F) {
      out.push_back('S');
    } else if (cp == 0x00DF) {
      out.append("SS");
    } else if (cp >= 0xFB00 && cp <= 0xFB06) {
      static const char* const kLigatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
      out.append(kLigatures[cp - 0xFB00]);
    } else {
      out.append(name, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

DeviceChoice deviceChoice(const std::string& root, const std::string& name) {
  DeviceChoice choice;
  choice.Root = root;
  if (auto marker = ReadMarker(root); marker.ok()) {
    choice.Label = marker->Name;
    choice.Suggested = true;
    return choice;
  }
  choice.Label = name;
  std::string token;
  for (char c : upperForToken(name)) {
    if (c != '-' && c != '_' && c != ' ') token.push_back(c);
  }
  choice.Suggested = token.find("WS883") != std::string::npos;
  return choice;
}

std::vector<DeviceChoice> DeviceChoices() {
  std::vector<DeviceChoice> out;
  for (const std::string& path : Volumes()) out.push_back(deviceChoice(path, base::BaseName(path)));
  return out;
}

}  // namespace corvellan::syncer
