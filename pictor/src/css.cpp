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

// Reads one selector; nullopt for one this reader does not support, which then matches nothing.
std::optional<Selector> parse_selector(std::string_view text) {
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
  unsigned ids = 0, classes = 0, types = 0;
  Compound::Combinator next_combinator = Compound::Combinator::None;
  skip();
  while (i < text.size()) {
    Compound compound;
    compound.combinator = sel.compounds.empty() ? Compound::Combinator::None : next_combinator;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '>' && text[i] != '+' &&
           text[i] != '~') {
      SimpleSelector s;
      char c = text[i];
      if (c == '*') {
        ++i;
        s.kind = SimpleSelector::Kind::Universal;
      } else if (c == '#') {
        ++i;
        s.kind = SimpleSelector::Kind::Id;
        s.name = name();
        ++ids;
      } else if (c == '.') {
        ++i;
        s.kind = SimpleSelector::Kind::Class;
        s.name = name();
        ++classes;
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
        ++classes;
      } else if (c == ':') {
        ++i;
        if (i < text.size() && text[i] == ':') return std::nullopt;  // pseudo-elements never match
        std::string pseudo = name();
        if (i < text.size() && text[i] == '(') return std::nullopt;
        s.kind = pseudo == "first-child" ? SimpleSelector::Kind::FirstChild : SimpleSelector::Kind::Never;
        ++classes;
      } else if (is_name_char(c)) {
        s.kind = SimpleSelector::Kind::Type;
        s.name = name();
        ++types;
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
  if (sel.compounds.empty()) return std::nullopt;
  sel.specificity = std::min(ids, 255u) << 16 | std::min(classes, 255u) << 8 | std::min(types, 255u);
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

bool matches_simple(const SimpleSelector& s, const Element& e) {
  switch (s.kind) {
    case SimpleSelector::Kind::Universal: return true;
    case SimpleSelector::Kind::Type: return e.tag == s.name;
    case SimpleSelector::Kind::Id: return e.id() == s.name;
    case SimpleSelector::Kind::Class: {
      auto* c = e.find("class");
      return c && has_word(*c, s.name);
    }
    case SimpleSelector::Kind::FirstChild: return e.previous == nullptr;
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
bool Selector::matches(const Element& e, MatchBudget& budget) const {
  auto compound_matches = [&](size_t index, const Element& x) {
    const Compound& c = compounds[index];
    budget.spend(c.parts.size() + 1);
    for (auto& s : c.parts)
      if (!matches_simple(s, x)) return false;
    return true;
  };
  size_t last = compounds.size() - 1;
  if (!compound_matches(last, e)) return false;
  if (last == 0) return true;
  auto& frames = budget.frames;
  auto& failed = budget.failed;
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
    std::string_view selectors = s.substr(i, open - i);
    size_t start = 0;
    while (start <= selectors.size()) {
      size_t comma = selectors.find(',', start);
      if (comma == std::string_view::npos) comma = selectors.size();
      if (auto sel = parse_selector(trim(selectors.substr(start, comma - start))))
        rules_.push_back(Rule{std::move(*sel), declarations, rules_.size()});
      start = comma + 1;
    }
    i = close + 1;
  }
}

void StyleSheet::sort() {
  std::stable_sort(rules_.begin(), rules_.end(), [](const Rule& a, const Rule& b) {
    return a.selector.specificity < b.selector.specificity;
  });
}

}  // namespace pictor
