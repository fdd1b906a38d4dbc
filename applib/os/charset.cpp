#include "applib/os/charset.h"

#include <array>
#include <initializer_list>
#include <utility>

namespace app::os {
namespace {

struct Entry {
  const char* canonical;
  std::initializer_list<const char*> aliases;
};

// The code pages a Windows ANSI code page can name, with the aliases of their usual spellings.
const std::array<Entry, 22> kCharsets = {{
    {"UTF-8", {"utf8", "unicode-1-1-utf-8"}},
    {"US-ASCII", {"ascii", "us", "cp367", "iso646-us"}},
    {"ISO-8859-1", {"latin1", "l1", "cp819"}},
    {"windows-1250", {"cp1250", "cp5346"}},
    {"windows-1251", {"cp1251", "cp5347"}},
    {"windows-1252", {"cp1252", "cp5348", "ibm-1252", "ibm1252"}},
    {"windows-1253", {"cp1253", "cp5349"}},
    {"windows-1254", {"cp1254", "cp5350"}},
    {"windows-1255", {"cp1255"}},
    {"windows-1256", {"cp1256"}},
    {"windows-1257", {"cp1257", "cp5353"}},
    {"windows-1258", {"cp1258"}},
    {"windows-31j", {"ms932", "windows-932", "cswindows31j"}},
    {"GBK", {"cp936", "windows-936"}},
    {"x-windows-949", {"windows949", "ms949", "windows-949", "ms_949"}},
    {"x-windows-950", {"ms950", "windows-950"}},
    {"x-windows-874", {"ms874", "ms-874", "windows-874"}},
    {"IBM437", {"cp437", "ibm-437", "437", "windows-437"}},
    {"IBM850", {"cp850", "ibm-850", "850"}},
    {"IBM866", {"cp866", "ibm-866", "866"}},
    {"UTF-16LE", {"utf_16le", "x-utf-16le", "unicodelittleunmarked"}},
    {"UTF-16BE", {"utf_16be", "x-utf-16be", "unicodebigunmarked"}},
}};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Names begin with a letter or digit and hold only letters, digits and "-+:_.".
bool isLegalName(std::string_view name) {
  if (name.empty()) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '-' && c != '+' && c != ':' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

Charset utf8Charset() { return Charset{"UTF-8"}; }

std::optional<Charset> lookupCharset(std::string_view name) {
  if (!isLegalName(name)) return std::nullopt;
  for (const auto& entry : kCharsets) {
    if (equalsIgnoreCase(name, entry.canonical)) return Charset{entry.canonical};
    for (const char* alias : entry.aliases) {
      if (equalsIgnoreCase(name, alias)) return Charset{entry.canonical};
    }
  }
  return std::nullopt;
}

}  // namespace app::os
