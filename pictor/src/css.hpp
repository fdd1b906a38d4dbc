// Style sheets: rules of selectors and declarations, matched against the element tree.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pictor/src/document.hpp"

namespace pictor {

struct Declaration {
  std::string name;
  std::string value;
  bool important = false;
};

// Reads `name: value [!important]; ...` as a style attribute or a rule's body holds it.
std::vector<Declaration> parse_declarations(std::string_view text);

struct Selector;

struct SimpleSelector {
  enum class Kind { Type, Universal, Id, Class, Attribute, Position, Only, Root, Empty, Link, Lang, Not, Never };
  enum class Match { Exists, Equals, Word, Prefix, Suffix, Substring, DashPrefix };
  Kind kind = Kind::Universal;
  std::string name;   // type, id, class or attribute name
  std::string value;  // attribute value
  Match match = Match::Exists;
  // Position: the element is the (a·n + b)-th for some n ≥ 0 among its siblings, or among those of
  // its type, counted from the first or from the last. Only: it is the only one of them.
  int64_t a = 0, b = 0;
  bool of_type = false, from_end = false;
  std::vector<std::string> languages;  // Lang: language ranges, lower case
  std::vector<Selector> negated;       // Not: matches where none of these does
};

struct Compound {
  enum class Combinator { None, Descendant, Child, Adjacent, Sibling };  // to the compound before it
  Combinator combinator = Combinator::None;
  std::vector<SimpleSelector> parts;
};

// The selector steps that one document's cascade may take; hostile sheets cannot make it quadratic
// without end.
inline constexpr size_t kMaxMatchSteps = 50000000;

struct MatchBudget {
  size_t steps_left = kMaxMatchSteps;
  // Throws ReadError once the steps are spent.
  void spend(size_t steps);

  // Scratch of the matching, kept to spare allocations: open frames, pairs of a compound and an
  // element known not to match. One per level of selectors inside :not().
  struct PairHash {
    size_t operator()(const std::pair<size_t, const Element*>& p) const {
      return std::hash<const Element*>()(p.second) ^ (p.first * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Frame {
    size_t index;          // the compound matched at `at`
    const Element* at;
    const Element* tried;  // the candidate for the compound before it tried last
  };
  struct Scratch {
    std::vector<Frame> frames;
    std::unordered_set<std::pair<size_t, const Element*>, PairHash> failed;
  };
  std::deque<Scratch> scratch;  // a deque: a level's scratch stays in place while deeper ones are added
};

struct Selector {
  std::vector<Compound> compounds;  // left to right
  unsigned specificity = 0;         // ids << 16 | classes << 8 | types
  // Throws ReadError once the budget is spent. `level`: how deep inside :not() it is.
  bool matches(const Element& e, MatchBudget& budget, size_t level = 0) const;
};

struct Rule {
  Selector selector;
  std::vector<Declaration> declarations;
  size_t order = 0;
};

class StyleSheet {
 public:
  // Adds the rules of one sheet; what cannot be read is skipped.
  void add(std::string_view css);
  const std::vector<Rule>& rules() const { return rules_; }
  // The rules sorted by specificity, then by order: the order in which they apply.
  void sort();

 private:
  std::vector<Rule> rules_;
};

}  // namespace pictor
