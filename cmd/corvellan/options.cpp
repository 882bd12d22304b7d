/*
 * Turns command-line arguments into Options fields. ParseOptions builds a table whose entries
 * point at the caller's fields. It walks the arguments once, writing each value through the
 * matching pointer, and on help or error it renders a sorted usage listing from the same table.
 * Values are written as they are read, so an error can leave earlier options already changed.
 */
#include "cmd/corvellan/options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <variant>

namespace corvellan::app {

namespace {

// target points into the Options given to flags, and defaultText is that field's value, as text,
// when the table was built.
struct Flag {
  std::string name;
  std::variant<bool*, int64_t*, std::string*> target;
  std::string usage;
  std::string defaultText;
};

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Only the listed spellings are accepted, case included; on any other text *value is left
// unchanged.
bool parseBool(const std::string& s, bool* value) {
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    if (s == y) return *value = true, true;
  }
  for (const char* n : no) {
    if (s == n) return *value = false, true;
  }
  return false;
}

// A signed integer, decimal or with a 0x, 0o, 0b or leading-zero (octal) prefix. The message is empty on
// success.
std::string parseInt(const std::string& s, int64_t* value) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  // A leading 0 with a character after it picks the base: 0x, 0o or 0b in either case skip two
  // characters, and anything else means octal past the 0, so 017 is 15 and 08 fails on the 8.
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'x') base = 16, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  if (i >= s.size()) return "parse error";
  unsigned __int128 magnitude = 0;
  bool range = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return "parse error";
    // Letters count from 10, so this one check rejects letters in decimal and digits too large for
    // the base, such as 2 in 0b2.
    if (d >= base) return "parse error";
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Past 2^63 the value is already out of range; zeroing keeps the 128-bit product from
    // overflowing while later characters are still checked for parse errors.
    if (magnitude > (static_cast<unsigned __int128>(1) << 63)) range = true, magnitude = 0;
  }
  if (range) return "value out of range";
  // Exactly 2^63 passes only with a minus sign, becoming INT64_MIN through a 128-bit negation.
  if (!negative && magnitude > static_cast<unsigned __int128>(INT64_MAX)) return "value out of range";
  *value = negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude)) : static_cast<int64_t>(magnitude);
  return "";
}

// Entries point into o, so the list must not outlive it.
std::vector<Flag> flags(Options& o) {
  // Registered in this order; the usage listing is alphabetical.
  return {
      {"data-dir", &o.dataDir, "diretório privado da fila e configuração", o.dataDir},
      {"no-browser", &o.noBrowser, "executar sem abrir o painel", o.noBrowser ? "true" : "false"},
      {"port", &o.port, "porta local do painel; 0 escolhe uma porta livre", std::to_string(o.port)},
      {"once", &o.once, "copiar e processar a fila uma vez, retornando erro se houver pendências",
       o.once ? "true" : "false"},
      {"source", &o.source, "cadastrar explicitamente esta pasta como gravador", o.source},
      {"local-destination", &o.localDestination,
       "destino em pasta local, para uso offline e testes; use um data-dir separado", o.localDestination},
      {"version", &o.version, "mostrar versão", o.version ? "true" : "false"},
      {"trusted-computer", &o.trustedComputer,
       "lembrar conta e histórico neste computador pessoal; desativado por padrão",
       o.trustedComputer ? "true" : "false"},
      {"keep-recordings", &o.keepRecordings, "pasta de cópias permanentes, somente com --trusted-computer",
       o.keepRecordings},
      {"site", &o.site, "endereço HTTPS da biblioteca; usa login do site, sem credenciais do Drive", o.site},
      {"allow-local-site", &o.allowLocalSite,
       "permitir biblioteca HTTP em loopback, somente para desenvolvimento", o.allowLocalSite ? "true" : "false"},
      {"update-ready", &o.updateReady, "internal update startup confirmation", o.updateReady},
  };
}

// Sorts its own copy by name. A string default is shown quoted when non-empty, and any other
// default unless it reads false or 0, so a port of 0 shows none.
std::string usage(std::vector<Flag> list) {
  std::sort(list.begin(), list.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::string out = "Uso de corvellan:\n";
  for (const auto& f : list) {
    out += "  -" + f.name;
    if (std::holds_alternative<int64_t*>(f.target)) out += " int";
    if (std::holds_alternative<std::string*>(f.target)) out += " string";
    out += "\n    \t" + f.usage;
    if (std::holds_alternative<std::string*>(f.target)) {
      if (!f.defaultText.empty()) out += " (padrão " + quote(f.defaultText) + ")";
    } else if (f.defaultText != "false" && f.defaultText != "0") {
      out += " (padrão " + f.defaultText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args, Options& options, std::string* out) {
  std::vector<Flag> list = flags(options);
  auto fail = [&](const std::string& message) {
    *out = message + "\n" + usage(list);
    return ParseOutcome::kError;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone dash or any argument without a leading dash ends the options, and a bare -- ends them
    // too; nothing after the stop is read.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("sintaxe de opção inválida: " + arg);
    bool hasValue = false;
    std::string value;
    // Splits at the first =, so --source=b=c sets source to b=c; an empty value after = still
    // counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto flag = std::find_if(list.begin(), list.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == list.end()) {
      // h and help are tried only after the table lookup fails, and any =value on them is ignored.
      if (name == "h" || name == "help") {
        *out = usage(list);
        return ParseOutcome::kHelp;
      }
      return fail("opção não definida: -" + name);
    }
    if (auto* b = std::get_if<bool*>(&flag->target)) {
      // A bare boolean means true and never takes the next argument.
      if (!hasValue) {
        **b = true;
      } else if (!parseBool(value, *b)) {
        return fail("valor booleano inválido " + quote(value) + " para -" + name);
      }
      continue;
    }
    // Other kinds without = take the next argument whole, even one that begins with a dash.
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("a opção precisa de um valor: -" + name);
      value = args[++i];
    }
    if (auto* n = std::get_if<int64_t*>(&flag->target)) {
      if (std::string why = parseInt(value, *n); !why.empty()) {
        return fail("valor inválido " + quote(value) + " para a opção -" + name + ": " +
                    (why == "parse error" ? "número inválido" : "fora do intervalo"));
      }
      continue;
    }
    *std::get<std::string*>(flag->target) = value;
  }
  return ParseOutcome::kOk;
}

}  // namespace corvellan::app
