/*
 * Converts text between UTF-8 and UTF-16 and builds the NUL-ended buffers that a Windows process
 * start takes. make_command_line joins the items and has append_quoted escape those that need it;
 * an environment can go from parse_environment_block through with_session_variables to
 * build_environment_block, which does the sorting. Each item, name and value passes to_wide_nul
 * first, since an inner NUL would end the text early. No function keeps state.
 */
#include "brume/session/platform/windows_text.h"

#include <algorithm>

namespace brume::session::windows_text {
namespace {

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

template <class Lone>
std::string encode(const Wide& text, Lone lone) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t u = text[i];
    // A high unit counts only with a low one right after it: in hex, the pair D83D DE00 gives
    // 10000 + F400 + 200 = 1F600. The extra step of i then skips the low unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, lone(u));
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

bool needs_quotes(const Wide& item) {
  // Unquoted, an empty item would leave only a space and vanish from the argument list.
  if (item.empty()) return true;
  return std::any_of(item.begin(), item.end(), [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\r' || c == u'"';
  });
}

void append_quoted(Wide& out, const Wide& item) {
  out += u'"';
  size_t backslashes = 0;
  for (char16_t c : item) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except in front of a quote, so only such a run is doubled, plus one
    // for the quote itself: a\"b is written as a\\\"b.
    if (c == u'"') out.append(2 * backslashes + 1, u'\\');
    else out.append(backslashes, u'\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, u'\\');
  out += u'"';
}

std::string sort_key(const Wide& name) {
  std::string key = wtf8(name);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return key;
}

bool same_name(const Wide& name, const char16_t* wanted) {
  Wide other(wanted);
  if (name.size() != other.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t a = name[i], b = other[i];
    if (a >= u'a' && a <= u'z') a = char16_t(a - u'a' + u'A');
    if (b >= u'a' && b <= u'z') b = char16_t(b - u'a' + u'A');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

Wide widen(const std::string& utf8) {
  Wide out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0) { cp = c & 0x07; len = 4; }
    else if (c >= 0xE0) { cp = c & 0x0F; len = 3; }
    else if (c >= 0xC0) { cp = c & 0x1F; len = 2; }
    // The input must be valid UTF-8, as no bad sequence is rejected here; the size check only
    // keeps a cut one from reading past the end.
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // For 1F600 hex the remainder is F600, which splits into D83D and DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string display(const Wide& text) { return encode(text, [](uint32_t) { return uint32_t(0xFFFD); }); }
std::string wtf8(const Wide& text) { return encode(text, [](uint32_t u) { return u; }); }

WideResult to_wide_nul(const Wide& text) {
  if (text.find(u'\0') != Wide::npos) return {false, {}, display(text) + " holds a NUL character"};
  Wide out = text;
  out += u'\0';
  return {true, out, {}};
}

WideResult make_command_line(const std::vector<Wide>& items) {
  Wide line;
  for (size_t i = 0; i < items.size(); ++i) {
    auto checked = to_wide_nul(items[i]);
    if (!checked.ok) return checked;
    if (i == 0) {
      if (items[0].find(u'"') != Wide::npos) return {false, {}, "the program path holds a quote"};
      line += u'"';
      line += items[0];
      line += u'"';
      continue;
    }
    line += u' ';
    if (needs_quotes(items[i])) append_quoted(line, items[i]);
    else line += items[i];
  }
  line += u'\0';
  return {true, line, {}};
}

WideResult build_environment_block(const std::vector<std::pair<Wide, Wide>>& pairs) {
  std::vector<const std::pair<Wide, Wide>*> sorted;
  for (const auto& pair : pairs) sorted.push_back(&pair);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return sort_key(a->first) < sort_key(b->first); });
  Wide block;
  for (const auto* pair : sorted) {
    auto name = to_wide_nul(pair->first);
    if (!name.ok) return name;
    auto value = to_wide_nul(pair->second);
    if (!value.ok) return value;
    // Drops the NUL that to_wide_nul added, as "=" must follow the name; the value keeps its NUL,
    // which ends the entry.
    block.append(name.value, 0, name.value.size() - 1);
    block += u'=';
    block += value.value;
  }
  // An empty environment still ends up with two NUL units.
  if (block.empty()) block += u'\0';
  block += u'\0';
  return {true, block, {}};
}

WidePairs parse_environment_block(const char16_t* block) {
  WidePairs pairs;
  if (!block) return pairs;
  while (*block) {
    Wide entry(block);
    block += entry.size() + 1;
    size_t equals = entry.find(u'=', 1);
    if (equals == Wide::npos) continue;
    pairs.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return pairs;
}

WidePairs with_session_variables(const WidePairs& own, const Wide& id, const Wide& dir) {
  WidePairs env;
  // Windows ignores case in variable names, so a copy in another case has to go too, or the block
  // would hold the name twice.
  for (const auto& pair : own)
    if (!same_name(pair.first, u"BRUME_SESSION_ID") && !same_name(pair.first, u"BRUME_SESSION_DIR")) env.push_back(pair);
  env.emplace_back(u"BRUME_SESSION_ID", id);
  env.emplace_back(u"BRUME_SESSION_DIR", dir);
  return env;
}

}  // namespace brume::session::windows_text
