// Style sheets: rules of selectors and declarations, matched against the element tree.
#pragma once

#include <string>
#include <string_view>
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

struct SimpleSelector {
  enum class Kind { Type, Universal, Id, Class, Attribute, FirstChild, Never };
  enum class Match { Exists, Equals, Word, Prefix, Suffix, Substring, DashPrefix };
  Kind kind = Kind::Universal;
  std::string name;   // type, id, class or attribute name
  std::string value;  // attribute value
  Match match = Match::Exists;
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
};

struct Selector {
  std::vector<Compound> compounds;  // left to right
  unsigned specificity = 0;         // ids << 16 | classes << 8 | types
  // Throws ReadError once the budget is spent.
  bool matches(const Element& e, MatchBudget& budget) const;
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
