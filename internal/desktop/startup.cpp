#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/utf8.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/platform.h"

namespace corvellan::desktop {

namespace {

// A managed login item is a few hundred bytes; reading this much of a file is enough to find the marker.
constexpr size_t kStartupReadLimit = 1 << 20;

bool xmlChar(int r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int r = base::DecodeRune(s, i, &len);
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (r < 0 || !xmlChar(r)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

// A desktop entry's Exec value has two layers, and its readers undo them in turn: first the value is
// un-escaped as any string of the file, then it is split into arguments at the quotes. So each argument is
// quoted for the command line (inside double quotes a backslash escapes ", `, $ and itself; a percent sign
// is doubled, as the launcher expands %-codes before it splits), and the joined line is then escaped as a
// string (backslash, line feed, tab and carriage return). A line feed written as it is would end the line.
std::string execQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '`': out += "\\`"; break;
      case '$': out += "\\$"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string stringEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// A desktop entry is UTF-8 text whose strings hold no control characters beyond the three escaped above;
// launchers drop an entry with anything else, so such an argument is refused rather than written.
base::Error desktopEntryRefusal(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    for (size_t i = 0; i < arg.size();) {
      size_t len = 1;
      int r = base::DecodeRune(arg, i, &len);
      bool control = (r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0x7F;
      if (r < 0 || control) {
        return base::Error::New(
            "o início automático não aceita caminhos ou endereços com caracteres de controle ou texto que não "
            "seja UTF-8 válido");
      }
      i += len;
    }
  }
  return {};
}

std::vector<std::string> startupArguments(const std::string& executable, const std::string& dataDir,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> args = {executable, "--no-browser", "--data-dir", dataDir};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

std::string StartupContent(std::string_view platform, const std::string& executable, const std::string& dataDir,
                           const std::vector<std::string>& extra) {
  std::vector<std::string> args = startupArguments(executable, dataDir, extra);
  std::string out;
  if (platform == "darwin") {
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
    out += "<plist version=\"1.0\"><dict><!-- Corvellan managed startup --><key>Label</key><string>com.corvellan.app"
           "</string><key>ProgramArguments</key><array>";
    for (const auto& arg : args) out += "<string>" + xmlEscape(arg) + "</string>";
    out += "</array><key>RunAtLoad</key><true/></dict></plist>";
    return out;
  }
  if (platform == "windows") {
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) line += ' ';
      line += "\"" + args[i] + "\"";
    }
    out += "' Corvellan managed startup\r\n";
    out += "Set shell = CreateObject(\"WScript.Shell\")\r\n";
    out += "shell.Run \"" + replaceAll(line, "\"", "\"\"") + "\", 0, False\r\n";
    return out;
  }
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += execQuote(args[i]);
  }
  out += "[Desktop Entry]\n# Corvellan managed startup\nType=Application\nName=Corvellan\nExec=";
  out += stringEscape(line);
  out += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

base::Result<std::string> StartupPath() { return platform::StartupPath(); }

bool StartupEnabled(base::FileSystem& fs) {
  auto path = platform::StartupPath();
  if (!path.ok()) return false;
  auto text = fs.ReadAtMost(*path, kStartupReadLimit);
  return text.ok() && text->find(kStartupMarker) != std::string::npos;
}

base::Error SetStartup(bool enabled, const std::string& dataDir, const std::vector<std::string>& extra,
                       base::FileSystem& fs) {
  auto path = platform::StartupPath();
  if (!path.ok()) return path.error();
  auto existing = fs.ReadAtMost(*path, kStartupReadLimit);
  // Only our own file is ever replaced or removed: not another program's entry, nor a FIFO or a link to
  // /dev/null put there to keep the item off.
  if ((existing.ok() && existing->find(kStartupMarker) == std::string::npos) ||
      (!existing.ok() && existing.error().Has(base::kNotRegular))) {
    return base::Error::New("já existe uma configuração de inicialização não gerenciada; ela foi preservada");
  }
  if (!enabled) {
    // Only a file is ever removed: whatever else stands there is not ours.
    auto info = fs.Lstat(*path);
    if (!info.ok()) return info.error().Has(ENOENT) ? base::Error() : info.error();
    if (info->IsDir()) return base::Error::Path("remove", *path, EISDIR);
    return fs.RemoveIfExists(*path);
  }
  auto exe = platform::Executable();
  if (!exe.ok()) return exe.error();
  std::string_view key = platform::kStartupKey;
  if (key != "darwin" && key != "windows") {
    if (auto err = desktopEntryRefusal(startupArguments(*exe, dataDir, extra))) return err;
  }
  if (auto err = fs.MkdirAll(base::DirName(*path), 0700)) return err;
  std::string content = StartupContent(platform::kStartupKey, *exe, dataDir, extra);
  auto file = fs.Open(*path, base::OpenFlags::kWrite | base::OpenFlags::kCreate | base::OpenFlags::kTruncate, 0600);
  if (!file.ok()) return file.error();
  if (auto err = fs.Write(*file, content)) return err;
  return file->Close();
}

}  // namespace corvellan::desktop
