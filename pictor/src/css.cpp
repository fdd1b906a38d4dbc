#include "pictor/src/css.hpp"

#include <algorithm>
#include <cctype>

#include "pictor/src/reader.hpp"
#include "pictor/src/units.hpp"

namespace pictor {
namespace {

std::string strip_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
      out += ' ';
      continue;
    }
    out += s[i];
  }
  return out;
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits at every `separator` outside quotes, parentheses and brackets.
std::vector<std::string_view> split_top_level(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') quote = c;
    else if (c == '(' || c == '[') ++depth;
    else if (c == ')' || c == ']') --depth;
    else if (c == separator && depth == 0) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// The position of the parenthesis that closes the one at `open`, or npos.
size_t closing_parenthesis(std::string_view s, size_t open) {
  int depth = 0;
  char quote = 0;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') quote = c;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// A well-formed language tag: language[-script][-region]*(-variant)*(-extension)[-x-private], a
// private use tag, or one of the grandfathered tags.
bool is_language_tag(std::string_view tag) {
  static const std::unordered_set<std::string_view> grandfathered = {
      "en-gb-oed", "i-ami",       "i-bnn",      "i-default",  "i-enochian", "i-hak",      "i-klingon",
      "i-lux",     "i-mingo",     "i-navajo",   "i-pwn",      "i-tao",      "i-tay",      "i-tsu",
      "sgn-be-fr", "sgn-be-nl",   "sgn-ch-de",  "art-lojban", "cel-gaulish", "no-bok",    "no-nyn",
      "zh-guoyu",  "zh-hakka",    "zh-min",     "zh-min-nan", "zh-xiang"};
  std::string lower = lower_case(tag);
  if (grandfathered.count(lower)) return true;
  std::vector<std::string_view> subtags;
  for (size_t start = 0;;) {
    size_t dash = std::string_view(lower).find('-', start);
    subtags.push_back(std::string_view(lower).substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  auto all = [](std::string_view s, auto is) { return std::all_of(s.begin(), s.end(), is); };
  auto alpha = [&](std::string_view s, size_t from, size_t to) {
    return s.size() >= from && s.size() <= to && all(s, is_ascii_alpha);
  };
  auto alnum = [&](std::string_view s, size_t from, size_t to) {
    return s.size() >= from && s.size() <= to && all(s, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c); });
  };
  size_t i = 0, n = subtags.size();
  auto private_use = [&] {  // at an "x": one or more subtags of 1 to 8 must end the tag
    if (i + 1 >= n) return false;
    for (++i; i < n; ++i)
      if (!alnum(subtags[i], 1, 8)) return false;
    return true;
  };
  if (subtags[0] == "x") return private_use();
  if (!alpha(subtags[0], 2, 8)) return false;
  bool short_language = subtags[0].size() <= 3;
  ++i;
  for (int extlangs = 0; short_language && extlangs < 3 && i < n && alpha(subtags[i], 3, 3); ++extlangs) ++i;
  if (i < n && alpha(subtags[i], 4, 4)) ++i;  // script
  if (i < n && (alpha(subtags[i], 2, 2) || (subtags[i].size() == 3 && all(subtags[i], is_ascii_digit)))) ++i;  // region
  while (i < n && (alnum(subtags[i], 5, 8) || (subtags[i].size() == 4 && is_ascii_digit(subtags[i][0]) &&
                                               alnum(subtags[i], 4, 4))))
    ++i;  // variants
  while (i < n && subtags[i].size() == 1 && subtags[i] != "x") {  // extensions
    if (!alnum(subtags[i], 1, 1)) return false;
    size_t first = ++i;
    while (i < n && alnum(subtags[i], 2, 8)) ++i;
    if (i == first) return false;
  }
  if (i < n && subtags[i] == "x") return private_use();
  return i == n;
}

// The argument of :nth-child() and its kin: `odd`, `even`, or a·n + b in its usual spellings.
std::optional<std::pair<int64_t, int64_t>> parse_nth(std::string_view text) {
  text = trim(text);
  std::string lower = lower_case(text);
  if (lower == "odd") return std::pair<int64_t, int64_t>{2, 1};
  if (lower == "even") return std::pair<int64_t, int64_t>{2, 0};
  size_t i = 0;
  // Beyond any position a document can have, and far from overflowing a·n + b.
  constexpr int64_t kLimit = int64_t(1) << 40;
  auto digits = [&](int64_t& value) {
    size_t start = i;
    value = 0;
    for (; i < lower.size() && is_ascii_digit(lower[i]); ++i) value = std::min(kLimit, value * 10 + (lower[i] - '0'));
    return i > start;
  };
  auto skip = [&] {
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
  };
  int64_t sign = 1, a = 0, b = 0;
  if (i < lower.size() && (lower[i] == '+' || lower[i] == '-')) sign = lower[i++] == '-' ? -1 : 1;
  bool has_digits = digits(a);
  if (i == lower.size() || lower[i] != 'n') {
    if (!has_digits || i != lower.size()) return std::nullopt;
    return std::pair<int64_t, int64_t>{0, sign * a};
  }
  a = sign * (has_digits ? a : 1);
  ++i;
  skip();
  if (i == lower.size()) return std::pair<int64_t, int64_t>{a, 0};
  if (lower[i] != '+' && lower[i] != '-') return std::nullopt;
  int64_t b_sign = lower[i++] == '-' ? -1 : 1;
  skip();
  if (!digits(b)) return std::nullopt;
  skip();
  if (i != lower.size()) return std::nullopt;
  return std::pair<int64_t, int64_t>{a, b_sign * b};
}

struct Specificity {
  unsigned ids = 0, classes = 0, types = 0;
  unsigned packed() const { return std::min(ids, 255u) << 16 | std::min(classes, 255u) << 8 | std::min(types, 255u); }
};

// Selectors inside :not() may hold :not() again, this deep at most.
constexpr int kMaxNegationDepth = 16;

std::optional<Selector> parse_selector(std::string_view text, int depth, Specificity* specificity_out = nullptr);

// Reads the pseudo-class `name` with its parenthesised `argument` into `s`; false for one this reader
// does not know or an argument it cannot read, which makes the whole selector invalid.
bool parse_pseudo_class(std::string_view name, std::optional<std::string_view> argument, int depth, SimpleSelector& s,
                        Specificity& specificity) {
  using Kind = SimpleSelector::Kind;
  std::string lower = lower_case(name);
  ++specificity.classes;
  if (!argument) {
    struct Plain {
      const char* name;
      Kind kind;
      bool of_type, from_end;
    };
    static const Plain plain[] = {
        {"first-child", Kind::Position, false, false}, {"last-child", Kind::Position, false, true},
        {"first-of-type", Kind::Position, true, false}, {"last-of-type", Kind::Position, true, true},
        {"only-child", Kind::Only, false, false},      {"only-of-type", Kind::Only, true, false},
        {"root", Kind::Root, false, false},            {"scope", Kind::Root, false, false},
        {"empty", Kind::Empty, false, false},          {"link", Kind::Link, false, false},
        {"visited", Kind::Never, false, false}};
    for (auto& p : plain)
      if (lower == p.name) {
        s.kind = p.kind;
        s.of_type = p.of_type;
        s.from_end = p.from_end;
        s.a = 0;
        s.b = 1;
        return true;
      }
    return false;
  }
  struct Nth {
    const char* name;
    bool of_type, from_end;
  };
  static const Nth nth[] = {{"nth-child", false, false}, {"nth-last-child", false, true},
                            {"nth-of-type", true, false}, {"nth-last-of-type", true, true}};
  for (auto& n : nth)
    if (lower == n.name) {
      auto ab = parse_nth(*argument);
      if (!ab) return false;
      s.kind = Kind::Position;
      std::tie(s.a, s.b) = *ab;
      s.of_type = n.of_type;
      s.from_end = n.from_end;
      return true;
    }
  if (lower == "lang") {
    s.kind = Kind::Lang;
    for (std::string_view range : split_top_level(*argument, ',')) {
      range = trim(range);
      if (range.size() >= 2 && (range.front() == '"' || range.front() == '\'') && range.back() == range.front())
        range = range.substr(1, range.size() - 2);
      if (!is_language_tag(range)) return false;
      s.languages.push_back(lower_case(range));
    }
    return true;
  }
  if (lower == "not") {
    if (depth >= kMaxNegationDepth) return false;
    --specificity.classes;
    s.kind = Kind::Not;
    Specificity most;
    for (std::string_view item : split_top_level(*argument, ',')) {
      Specificity one;
      auto sel = parse_selector(trim(item), depth + 1, &one);
      if (!sel) return false;
      if (one.packed() > most.packed()) most = one;
      s.negated.push_back(std::move(*sel));
    }
    specificity.ids += most.ids;
    specificity.classes += most.classes;
    specificity.types += most.types;
    return true;
  }
  return false;
}

// Reads one complex selector; nullopt for one this reader does not support, which voids its rule.
std::optional<Selector> parse_selector(std::string_view text, int depth, Specificity* specificity_out) {
  Selector sel;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto name = [&] {
    size_t start = i;
    while (i < text.size() && (is_name_char(text[i]) || text[i] == '\\')) ++i;
    return std::string(text.substr(start, i - start));
  };
  Specificity specificity;
  Compound::Combinator next_combinator = Compound::Combinator::None;
  skip();
  while (i < text.size()) {
    Compound compound;
    compound.combinator = sel.compounds.empty() ? Compound::Combinator::None : next_combinator;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '>' && text[i] != '+' &&
           text[i] != '~') {
      SimpleSelector s;
      char c = text[i];
      // A namespace before a type: any (`*|`) is no restriction; none (`|`) matches no SVG element.
      // Prefixes would need @namespace, which is not read.
      if (c == '*' && text.substr(i, 2) == "*|") {
        i += 2;
        if (!compound.parts.empty() || i >= text.size() || (text[i] != '*' && !is_name_char(text[i]))) return std::nullopt;
        continue;
      }
      if (c == '|') {
        ++i;
        if (!compound.parts.empty() || i >= text.size() || (text[i] != '*' && !is_name_char(text[i]))) return std::nullopt;
        SimpleSelector none;
        none.kind = SimpleSelector::Kind::Never;
        compound.parts.push_back(std::move(none));
        continue;
      }
      if (c == '*') {
        ++i;
        s.kind = SimpleSelector::Kind::Universal;
      } else if (c == '#') {
        ++i;
        s.kind = SimpleSelector::Kind::Id;
        s.name = name();
        ++specificity.ids;
      } else if (c == '.') {
        ++i;
        s.kind = SimpleSelector::Kind::Class;
        s.name = name();
        ++specificity.classes;
      } else if (c == '[') {
        ++i;
        skip();
        s.kind = SimpleSelector::Kind::Attribute;
        s.name = name();
        skip();
        if (i < text.size() && text[i] != ']') {
          static const std::pair<const char*, SimpleSelector::Match> ops[] = {
              {"~=", SimpleSelector::Match::Word},   {"^=", SimpleSelector::Match::Prefix},
              {"$=", SimpleSelector::Match::Suffix}, {"*=", SimpleSelector::Match::Substring},
              {"|=", SimpleSelector::Match::DashPrefix}, {"=", SimpleSelector::Match::Equals}};
          bool found = false;
          for (auto& [op, m] : ops)
            if (text.substr(i, std::string_view(op).size()) == op) {
              s.match = m;
              i += std::string_view(op).size();
              found = true;
              break;
            }
          if (!found) return std::nullopt;
          skip();
          if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
            char q = text[i++];
            size_t end = text.find(q, i);
            if (end == std::string_view::npos) return std::nullopt;
            s.value = std::string(text.substr(i, end - i));
            i = end + 1;
          } else {
            s.value = name();
          }
          skip();
        }
        if (i >= text.size() || text[i] != ']') return std::nullopt;
        ++i;
        ++specificity.classes;
      } else if (c == ':') {
        ++i;
        if (i < text.size() && text[i] == ':') return std::nullopt;  // pseudo-elements never match
        std::string pseudo = name();
        std::optional<std::string_view> argument;
        if (i < text.size() && text[i] == '(') {
          size_t close = closing_parenthesis(text, i);
          if (close == std::string_view::npos) return std::nullopt;
          argument = text.substr(i + 1, close - i - 1);
          i = close + 1;
        }
        if (!parse_pseudo_class(pseudo, argument, depth, s, specificity)) return std::nullopt;
      } else if (is_name_char(c)) {
        s.kind = SimpleSelector::Kind::Type;
        s.name = name();
        if (i < text.size() && text[i] == '|') return std::nullopt;  // a namespace prefix
        ++specificity.types;
      } else {
        return std::nullopt;
      }
      compound.parts.push_back(std::move(s));
    }
    if (compound.parts.empty()) return std::nullopt;
    sel.compounds.push_back(std::move(compound));
    skip();
    next_combinator = Compound::Combinator::Descendant;
    if (i < text.size()) {
      if (text[i] == '>') next_combinator = Compound::Combinator::Child, ++i;
      else if (text[i] == '+') next_combinator = Compound::Combinator::Adjacent, ++i;
      else if (text[i] == '~') next_combinator = Compound::Combinator::Sibling, ++i;
      skip();
    }
  }
  // Nothing at all, or a combinator with nothing after it (`a >`).
  if (sel.compounds.empty() || next_combinator != Compound::Combinator::Descendant) return std::nullopt;
  sel.specificity = specificity.packed();
  if (specificity_out) *specificity_out = specificity;
  return sel;
}

bool has_word(std::string_view list, std::string_view word) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
    size_t start = i;
    while (i < list.size() && !std::isspace(static_cast<unsigned char>(list[i]))) ++i;
    if (i > start && list.substr(start, i - start) == word) return true;
  }
  return false;
}

// The element is the (a·n + b)-th for some n >= 0, counting from 1.
bool at_position(int64_t position, int64_t a, int64_t b) {
  if (a == 0) return position == b;
  int64_t steps = position - b;
  return steps % a == 0 && steps / a >= 0;
}

// A language range matches a tag that it equals or that begins with it and a hyphen.
bool language_matches(std::string_view tag, std::string_view range) {
  return tag.size() >= range.size() && tag.substr(0, range.size()) == range &&
         (tag.size() == range.size() || tag[range.size()] == '-');
}

bool matches_simple(const SimpleSelector& s, const Element& e, MatchBudget& budget, size_t level) {
  switch (s.kind) {
    case SimpleSelector::Kind::Universal: return true;
    case SimpleSelector::Kind::Type: return e.tag == s.name;
    case SimpleSelector::Kind::Id: return e.id() == s.name;
    case SimpleSelector::Kind::Class: {
      auto* c = e.find("class");
      return c && has_word(*c, s.name);
    }
    case SimpleSelector::Kind::Position: {
      int64_t position = s.of_type ? e.type_position : e.position;
      int64_t count = s.of_type ? e.type_siblings : e.siblings;
      return at_position(s.from_end ? count - position + 1 : position, s.a, s.b);
    }
    case SimpleSelector::Kind::Only: return s.of_type ? e.type_siblings == 1 : e.siblings == 1;
    case SimpleSelector::Kind::Root: return e.parent == nullptr;
    case SimpleSelector::Kind::Empty: return e.empty;
    case SimpleSelector::Kind::Link: return e.tag == "a" && e.find("href");
    case SimpleSelector::Kind::Lang:
      if (!e.language) return false;
      for (auto& range : s.languages) {
        budget.spend(1 + range.size() / 16);
        if (language_matches(*e.language, range)) return true;
      }
      return false;
    case SimpleSelector::Kind::Not:
      for (auto& sel : s.negated)
        if (sel.matches(e, budget, level + 1)) return false;
      return true;
    case SimpleSelector::Kind::Never: return false;
    case SimpleSelector::Kind::Attribute: {
      auto* v = e.find(s.name);
      if (!v) return false;
      std::string_view a = *v, b = s.value;
      switch (s.match) {
        case SimpleSelector::Match::Exists: return true;
        case SimpleSelector::Match::Equals: return a == b;
        case SimpleSelector::Match::Word: return has_word(a, b);
        case SimpleSelector::Match::Prefix: return !b.empty() && a.substr(0, b.size()) == b;
        case SimpleSelector::Match::Suffix: return !b.empty() && a.size() >= b.size() && a.substr(a.size() - b.size()) == b;
        case SimpleSelector::Match::Substring: return !b.empty() && a.find(b) != std::string_view::npos;
        case SimpleSelector::Match::DashPrefix:
          return a == b || (a.size() > b.size() && a.substr(0, b.size()) == b && a[b.size()] == '-');
      }
    }
  }
  return false;
}

bool backtracks(Compound::Combinator c) {
  return c == Compound::Combinator::Descendant || c == Compound::Combinator::Sibling;
}

// The next element that compound `index - 1` may match, after `from` (nullptr: the first).
const Element* next_candidate(Compound::Combinator c, const Element& at, const Element* from) {
  switch (c) {
    case Compound::Combinator::Child: return from ? nullptr : at.parent;
    case Compound::Combinator::Descendant: return from ? from->parent : at.parent;
    case Compound::Combinator::Adjacent: return from ? nullptr : at.previous;
    case Compound::Combinator::Sibling: return from ? from->previous : at.previous;
    case Compound::Combinator::None: return nullptr;
  }
  return nullptr;
}

}  // namespace

void MatchBudget::spend(size_t steps) {
  if (steps > steps_left)
    throw ReadError(ReadError::Kind::ParsingFailed, "style sheets take more than " + std::to_string(kMaxMatchSteps) +
                                                        " selector steps to match");
  steps_left -= steps;
}

// Right to left, without recursion: a frame per compound matched so far, each trying the elements
// its combinator allows. Whether compound i matches element x (with all compounds left of it)
// depends on nothing else, so a pair that failed is remembered while a frame that can try several
// elements is open, and never tried twice: the work is bounded by compounds times elements.
bool Selector::matches(const Element& e, MatchBudget& budget, size_t level) const {
  auto compound_matches = [&](size_t index, const Element& x) {
    const Compound& c = compounds[index];
    budget.spend(c.parts.size() + 1);
    for (auto& s : c.parts)
      if (!matches_simple(s, x, budget, level)) return false;
    return true;
  };
  size_t last = compounds.size() - 1;
  if (!compound_matches(last, e)) return false;
  if (last == 0) return true;
  while (budget.scratch.size() <= level) budget.scratch.emplace_back();
  auto& frames = budget.scratch[level].frames;
  auto& failed = budget.scratch[level].failed;
  frames.clear();
  failed.clear();
  size_t open_backtracking = 0;
  auto push = [&](size_t index, const Element* at) {
    frames.push_back(MatchBudget::Frame{index, at, nullptr});
    if (backtracks(compounds[index].combinator)) ++open_backtracking;
  };
  push(last, &e);
  while (!frames.empty()) {
    auto& top = frames.back();
    Compound::Combinator combinator = compounds[top.index].combinator;
    const Element* candidate = next_candidate(combinator, *top.at, top.tried);
    budget.spend(1);
    if (!candidate) {
      if (backtracks(combinator)) --open_backtracking;
      if (open_backtracking > 0) failed.insert({top.index, top.at});
      frames.pop_back();
      continue;
    }
    top.tried = candidate;
    size_t index = top.index - 1;
    if (!compound_matches(index, *candidate)) continue;
    if (index == 0) return true;
    if (open_backtracking > 0 && failed.count({index, candidate})) continue;
    push(index, candidate);
  }
  return false;
}

std::vector<Declaration> parse_declarations(std::string_view text) {
  std::vector<Declaration> out;
  std::string clean = strip_comments(text);
  std::string_view s = clean;
  size_t i = 0;
  while (i < s.size()) {
    size_t colon = s.find(':', i);
    if (colon == std::string_view::npos) break;
    // A value runs to the next semicolon outside quotes and parentheses.
    size_t j = colon + 1;
    int depth = 0;
    char quote = 0;
    for (; j < s.size(); ++j) {
      char c = s[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') quote = c;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      else if (c == ';' && depth <= 0) break;
    }
    Declaration d;
    d.name = std::string(trim(s.substr(i, colon - i)));
    std::string_view value = trim(s.substr(colon + 1, j - colon - 1));
    size_t bang = value.rfind('!');
    if (bang != std::string_view::npos && trim(value.substr(bang + 1)) == "important") {
      d.important = true;
      value = trim(value.substr(0, bang));
    }
    d.value = std::string(value);
    if (!d.name.empty() && !d.value.empty()) out.push_back(std::move(d));
    i = j + 1;
  }
  return out;
}

void StyleSheet::add(std::string_view css) {
  std::string clean = strip_comments(css);
  std::string_view s = clean;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    if (s.substr(i, 4) == "<!--" || s.substr(i, 3) == "-->") {
      i += s[i] == '<' ? 4 : 3;
      continue;
    }
    if (s[i] == '@') {
      // At-rules are not applied: skip the statement or its whole block.
      size_t semi = s.find(';', i), brace = s.find('{', i);
      if (brace == std::string_view::npos || (semi != std::string_view::npos && semi < brace)) {
        i = semi == std::string_view::npos ? s.size() : semi + 1;
        continue;
      }
      int depth = 0;
      size_t j = brace;
      for (; j < s.size(); ++j) {
        if (s[j] == '{') ++depth;
        else if (s[j] == '}' && --depth == 0) break;
      }
      i = j + 1;
      continue;
    }
    size_t open = s.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = s.find('}', open);
    if (close == std::string_view::npos) close = s.size();
    auto declarations = parse_declarations(s.substr(open + 1, close - open - 1));
    // One selector this reader cannot read voids the whole rule, as in any CSS reader.
    std::vector<Selector> selectors;
    for (std::string_view text : split_top_level(s.substr(i, open - i), ',')) {
      auto sel = parse_selector(trim(text), 0);
      if (!sel) {
        selectors.clear();
        break;
      }
      selectors.push_back(std::move(*sel));
    }
    for (auto& sel : selectors) rules_.push_back(Rule{std::move(sel), declarations, rules_.size()});
    i = close + 1;
  }
}

void StyleSheet::sort() {
  std::stable_sort(rules_.begin(), rules_.end(), [](const Rule& a, const Rule& b) {
    return a.selector.specificity < b.selector.specificity;
  });
}

}  // namespace pictor
