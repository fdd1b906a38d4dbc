/*
 * Turns a parsed XML document into the element tree and answers property lookups on it.
 * build_element_tree runs its passes in a fixed order: TreeBuilder keeps the elements of the SVG
 * namespace, collect_style_sheets gathers their CSS, Cascade writes the winning declarations over
 * the elements' attributes, and UseExpander fills `use` elements with copies of their targets.
 * Building, cascading and copying draw on one ParseBudget, which also limits nesting. property
 * searches a finished tree upward and leaves records on elements it passes, so attributes and
 * parents must be settled before the first lookup.
 */
#include "pictor/src/styles.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pictor/src/css.hpp"
#include "pictor/src/units.hpp"

namespace pictor {
namespace {

constexpr const char* kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr const char* kXlinkNamespace = "http://www.w3.org/1999/xlink";

[[noreturn]] void too_deep() {
  throw ReadError(ReadError::Kind::ParsingFailed,
                  "elements are nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

bool keeps_text(std::string_view tag) {
  return tag == "text" || tag == "tspan" || tag == "textPath" || tag == "a" || tag == "style" || tag == "tref";
}

// White space between the runs of a text is laid out as text; elsewhere white space alone is kept
// only when it is all an element holds.
bool keeps_pcdata(const pugi::xml_node& node, const Element& holder) {
  bool blank = std::string_view(node.value()).find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (node.type() == pugi::node_cdata || !blank) return true;
  for (const Element* e = &holder; e; e = e->parent)
    if (e->tag == "text") return true;
  return !node.previous_sibling() && !node.next_sibling();
}

// Declarations in force at the point the builder has reached, outermost first. lookup reads from
// the back, so an inner declaration of a prefix hides an outer one; an undeclared prefix yields an
// empty uri, which does not equal kSvgNamespace.
struct Namespaces {
  std::vector<std::pair<std::string, std::string>> scopes;  // prefix (empty: default), uri

  std::string_view lookup(std::string_view prefix) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
      if (it->first == prefix) return it->second;
    if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
    return {};
  }
};

std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

class TreeBuilder {
 public:
  TreeBuilder(ParseBudget& budget, ElementTree& tree) : budget_(budget), tree_(tree) {}

  // Returns null for an element outside the SVG namespace, and its whole subtree goes with it, SVG
  // descendants included, because children are visited only in the SVG branch. `depth` is 1 for
  // the root; `ns` comes back holding what it held on entry.
  std::unique_ptr<Element> element(const pugi::xml_node& node, Namespaces& ns, Element* parent, int depth) {
    if (depth > budget_.nesting_left) too_deep();
    size_t scope_mark = ns.scopes.size();
    for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
      std::string_view name = a.name();
      if (name == "xmlns") ns.scopes.emplace_back("", a.value());
      else if (name.substr(0, 6) == "xmlns:") ns.scopes.emplace_back(std::string(name.substr(6)), a.value());
    }
    auto [prefix, local] = split_name(node.name());
    std::unique_ptr<Element> e;
    if (ns.lookup(prefix) == kSvgNamespace) {
      budget_.take();
      e = std::make_unique<Element>();
      e->tag = std::string(local);
      e->parent = parent;
      attributes(node, ns, *e);
      if (auto id = e->find("id"); id && !id->empty()) tree_.ids.emplace(*id, e.get());
      e->language = parent ? parent->language : nullptr;
      // Without its own xml:lang the element shares its parent's pointer. That pointer leads into
      // tree_.languages, so the container has to keep addresses stable as it grows.
      if (auto lang = node.attribute("xml:lang")) e->language = &tree_.languages.emplace_back(lower_case(trim(lang.value())));
      bool text = keeps_text(e->tag);
      uint32_t elements = 0;  // of any namespace: the structural selectors count them all
      for (auto child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) {
          ++elements;
          e->empty = false;
          if (auto c = element(child, ns, e.get(), depth + 1)) {
            c->position = elements;
            e->children.push_back(std::move(c));
          }
        } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
          if (*child.value()) e->empty = false;
          if (!text || !keeps_pcdata(child, *e)) continue;
          auto t = std::make_unique<Element>();
          t->text = child.value();
          t->parent = e.get();
          e->children.push_back(std::move(t));
        }
      }
      index_siblings(*e, elements);
    }
    // Drops the declarations this element made, so they do not reach its following siblings.
    ns.scopes.resize(scope_mark);
    return e;
  }

 private:
  void attributes(const pugi::xml_node& node, const Namespaces& ns, Element& e) {
    bool plain_href = false;
    for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
      std::string_view name = a.name();
      if (name == "xmlns" || name.substr(0, 6) == "xmlns:") continue;
      auto [prefix, local] = split_name(name);
      if (prefix.empty()) {
        if (local == "href") plain_href = true;
        e.set(local, a.value());
      } else if (ns.lookup(prefix) == kXlinkNamespace && local == "href") {
        // A plain href wins in either order: met first, it sets plain_href and blocks this line;
        // met later, its own set replaces the value stored here.
        if (!plain_href) e.set("href", a.value());
      } else if (prefix == "xml" && local == "space") {
        e.set("xml:space", a.value());
      }
    }
  }

  static std::string lower_case(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  // `elements` counts foreign children too, whereas the type counters see only the kept ones. The
  // first loop numbers each child within its tag and leaves the totals in the map, so the second
  // can hand them out: for g, rect, g the two g's get type positions 1 and 2, and both get
  // type_siblings 2.
  static void index_siblings(Element& parent, uint32_t elements) {
    if (parent.children.size() == 1) {  // spares the map: a lone SVG child is the first of its type
      parent.children.front()->siblings = elements;
      return;
    }
    std::unordered_map<std::string_view, uint32_t> of_type;
    for (auto& c : parent.children) {
      if (c->is_text()) continue;
      c->siblings = elements;
      c->type_position = ++of_type[c->tag];
    }
    for (auto& c : parent.children)
      if (!c->is_text()) c->type_siblings = of_type[c->tag];
  }

  ParseBudget& budget_;
  ElementTree& tree_;
};

void collect_style_sheets(const Element& e, StyleSheet& sheet) {
  if (e.tag == "style") {
    auto* type = e.find("type");
    if (!type || trim(*type).empty() || trim(*type) == "text/css") {
      std::string css;
      for (auto& c : e.children)
        if (c->is_text()) css += c->text;
      sheet.add(css);
    }
    return;
  }
  for (auto& c : e.children)
    if (!c->is_text()) collect_style_sheets(*c, sheet);
}

// The next code point of UTF-8 text, or -1 where the bytes are not a well-formed sequence.
int32_t next_code_point(std::string_view s, size_t& i) {
  // Needs i < s.size(). On success i moves past the sequence; on -1 it stays, so a caller has to
  // stop there or it would read the same byte again.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + size_t(length) > s.size()) return -1;
  // The mask strips the length bits of the lead byte. For the hex bytes C3 A9 the length is 2, C3
  // & 1F leaves 3, and 3 << 6 | 29 gives E9.
  int32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + size_t(k)) & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (byte(i + size_t(k)) & 0x3F);
  }
  // The least value that needs each length: the hex bytes C0 80 decode to 0, below 0x80, and are
  // refused.
  static const int32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF) return -1;  // an overlong form, or beyond Unicode
  i += size_t(length);
  return cp;
}

bool is_name_start(int32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_part(int32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// Whether `name` can stand as an attribute name in XML: only such a declaration becomes one.
bool is_xml_name(std::string_view name) {
  size_t i = 0;
  // Digits, '-' and '.' pass after the first character but not as the first: `x-1` is a name,
  // while `1x` and a custom property such as `--gap` are not.
  for (bool first = true; i < name.size(); first = false) {
    int32_t c = next_code_point(name, i);
    if (c < 0 || !(first ? is_name_start(c) : is_name_part(c))) return false;
  }
  return !name.empty();
}

// Names that no declaration may write. apply matches children after styling their parent, so a
// rule that could change an ancestor's id or class would change which selectors match below it.
bool is_attribute_only(std::string_view name) { return name == "id" || name == "class" || name == "style"; }

size_t attribute_bytes(const Element& e) {
  size_t n = e.text.size();
  for (auto& [k, v] : e.attributes) n += k.size() + v.size();
  return n;
}

// The `font` shorthand as its longhands: [style] [variant] [weight] [stretch] size[/line-height]
// family. What it leaves out goes back to `normal`. nullopt when the value is not of that form
// (system font keywords included).
std::optional<std::vector<Declaration>> font_longhands(std::string_view value, bool important) {
  // Traced for `italic bold 12px/14px Arial`: two keywords are taken off the front, `12px/14px`
  // ends the loop, the size is cut at the slash, and the line height is skipped up to the next
  // space, leaving `Arial`.
  static const std::unordered_set<std::string_view> styles = {"italic", "oblique"}, variants = {"small-caps"},
                                                      weights = {"bold", "bolder", "lighter", "100", "200", "300", "400",
                                                                 "500", "600", "700", "800", "900"},
                                                      stretches = {"ultra-condensed", "extra-condensed", "condensed",
                                                                   "semi-condensed", "semi-expanded", "expanded",
                                                                   "extra-expanded", "ultra-expanded"};
  std::string style = "normal", variant = "normal", weight = "normal", stretch = "normal";
  value = trim(value);
  for (int keywords = 0;; ++keywords) {
    size_t end = value.find_first_of(" \t\r\n");
    if (end == std::string_view::npos) return std::nullopt;  // a size and a family must follow
    std::string_view word = value.substr(0, end);
    // At most four keywords are taken; a fifth word is read as the size whatever it says.
    if (keywords >= 4) break;
    if (styles.count(word)) style = std::string(word);
    else if (variants.count(word)) variant = std::string(word);
    else if (weights.count(word)) weight = std::string(word);
    else if (stretches.count(word)) stretch = std::string(word);
    else if (word != "normal") break;
    value = trim(value.substr(end));
  }
  // Found in every case, since the loop is left only with white space still in `value`;
  // substr(end) below would throw on npos.
  size_t end = value.find_first_of(" \t\r\n/");
  std::string_view size = value.substr(0, end), family = trim(value.substr(end));
  if (!family.empty() && family.front() == '/') {  // the line height: text here has no lines
    family = trim(family.substr(1));
    size_t after = family.find_first_of(" \t\r\n");
    family = after == std::string_view::npos ? std::string_view() : trim(family.substr(after));
  }
  if (size.empty() || family.empty()) return std::nullopt;
  return std::vector<Declaration>{{"font-style", style, important},     {"font-variant", variant, important},
                                  {"font-weight", weight, important},   {"font-stretch", stretch, important},
                                  {"font-size", std::string(size), important}, {"font-family", std::string(family), important}};
}

class Cascade {
 public:
  Cascade(const StyleSheet& sheet, MatchBudget& matching, ParseBudget& budget)
      : sheet_(sheet), matching_(matching), budget_(budget) {}

  // Later writes replace earlier ones, so the order below is the precedence: attributes from the
  // document, normal rules in sheet order, normal inline, important rules, important inline. With
  // a fill attribute of red, a rule `fill: blue` and inline `fill: green` the result is green;
  // mark the rule `!important` and it is blue.
  void apply(Element& e) {
    std::vector<Declaration> inline_decls;
    if (auto* style = e.find("style")) inline_decls = parse_declarations(*style);
    // Every selector is tested before anything is copied: attribute selectors match the attributes
    // the document wrote, not what earlier rules put in their place.
    std::vector<const Rule*> matched;
    for (auto& rule : sheet_.rules())
      if (rule.selector.matches(e, matching_)) matched.push_back(&rule);
    std::vector<const Declaration*> important;
    for (auto* rule : matched) {
      for (auto& d : rule->declarations) {
        if (is_attribute_only(d.name)) continue;
        if (d.important) important.push_back(&d);
        else set(e, d);
      }
    }
    for (auto& d : inline_decls)
      if (!d.important && !is_attribute_only(d.name)) set(e, d);
    for (auto* d : important) set(e, *d);
    for (auto& d : inline_decls)
      if (d.important && !is_attribute_only(d.name)) set(e, d);
    // Sibling selectors of the children look back through these links.
    const Element* previous = nullptr;
    for (auto& c : e.children) {
      if (c->is_text()) continue;
      c->previous = previous;
      previous = c.get();
    }
    for (auto& c : e.children)
      if (!c->is_text()) apply(*c);
  }

 private:
  // A declaration copied into the element: the memory it keeps is paid for (its search costs the same
  // however many the element holds).
  void set(Element& e, const Declaration& d) {
    if (!is_xml_name(d.name)) return;  // no property has such a name, and the writer could not write it
    if (d.name == "font") {
      // A value that font_longhands refuses is ignored, and the font properties already on the
      // element stay. The recursion goes one level deep, as no longhand is itself named `font` or
      // `marker`.
      if (auto longhands = font_longhands(d.value, d.important))
        for (auto& longhand : *longhands) set(e, longhand);
      return;
    }
    if (d.name == "marker") {  // a style-sheet property only: the three markers at once
      for (const char* longhand : {"marker-start", "marker-mid", "marker-end"}) set(e, {longhand, d.value, d.important});
      return;
    }
    budget_.spend(e.attributes.cost_of(d.name, d.value));
    e.set(d.name, d.value);
  }

  const StyleSheet& sheet_;
  MatchBudget& matching_;
  ParseBudget& budget_;
};

// Copies tag, text, attributes and children. Sibling counters, `previous` links and an entry in
// tree.ids are left out: selector matching is finished by the time copies are made, and references
// go on finding the original.
std::unique_ptr<Element> copy_of(const Element& e, Element* parent, ParseBudget& budget, int depth) {
  if (depth > budget.nesting_left) too_deep();
  auto c = std::make_unique<Element>();
  if (!e.is_text()) budget.take();
  budget.spend(sizeof(Element) + attribute_bytes(e));
  c->tag = e.tag;
  c->text = e.text;
  c->attributes = e.attributes;
  c->parent = parent;
  c->children.reserve(e.children.size());
  for (auto& child : e.children) c->children.push_back(copy_of(*child, c.get(), budget, depth + 1));
  return c;
}

// Starts at `e` itself, so an element counts as its own ancestor and a `use` that refers to itself
// is caught.
bool is_ancestor(const Element* maybe_ancestor, const Element* e) {
  for (; e; e = e->parent)
    if (e == maybe_ancestor) return true;
  return false;
}

// Gives every `use` a copy of what it refers to as its only child. A reference back into the chain
// of copies being made, or to an ancestor, is a cycle and is dropped.
class UseExpander {
 public:
  UseExpander(const ElementTree& tree, ParseBudget& budget) : tree_(tree), budget_(budget) {}

  void expand(Element& e, int depth) {
    if (depth > budget_.nesting_left) too_deep();
    if (e.tag == "use") {
      use(e, depth);
      return;
    }
    for (auto& c : e.children)
      if (!c->is_text()) expand(*c, depth + 1);
  }

 private:
  void use(Element& e, int depth) {
    e.children.clear();
    auto* href = e.find("href");
    if (!href) return;
    std::string_view ref = trim(*href);
    if (ref.size() < 2 || ref[0] != '#') return;
    Element* target = tree_.by_id(ref.substr(1));
    // Both tests are needed, because a copy is a different element from its target. Let a hold a
    // use of b, and b a use of a: an outside use of a copies a, then b inside it. The next use of
    // a finds no original a among its ancestors, but chain_ holds it.
    if (!target || is_ancestor(target, &e) || chain_.count(target)) return;
    if (target->tag == "use" && target == &e) return;
    e.children.push_back(copy_of(*target, &e, budget_, depth + 1));
    chain_.insert(target);
    expand(*e.children.back(), depth + 1);
    // Taken out again so that two uses side by side can refer to the same target.
    chain_.erase(target);
  }

  const ElementTree& tree_;
  ParseBudget& budget_;
  std::unordered_set<const Element*> chain_;
};

}  // namespace

ElementTree build_element_tree(const pugi::xml_document& xml, const std::optional<std::string>& user_sheet,
                               ParseBudget& budget) {
  ElementTree tree;
  pugi::xml_node root = xml.document_element();
  Namespaces ns;
  TreeBuilder builder(budget, tree);
  tree.root = builder.element(root, ns, nullptr, 1);
  if (!tree.root || tree.root->tag != "svg")
    throw ReadError(ReadError::Kind::ParsingFailed, "the root element is not an SVG element");
  StyleSheet sheet;
  if (user_sheet) sheet.add(*user_sheet);
  collect_style_sheets(*tree.root, sheet);
  // Sorting waits until the user sheet and the document's sheets are both in, because Cascade
  // applies rules in the order sheet.rules() returns them.
  sheet.sort();
  MatchBudget match_budget;
  Cascade(sheet, match_budget, budget).apply(*tree.root);
  // Runs after the cascade, so copies carry the values their targets got where they stand in the
  // document, and no selector is matched against a copy.
  UseExpander(tree, budget).expand(*tree.root, 1);
  return tree;
}

namespace {

// The inherited properties the reader asks for, numbered for the elements' record of where each
// was found.
std::optional<uint8_t> inherited_number(std::string_view name) {
  static const std::unordered_map<std::string_view, uint8_t> numbers = [] {
    static const char* names[] = {
        "color",          "fill",           "fill-opacity",      "fill-rule",         "stroke",
        "stroke-width",   "stroke-opacity", "stroke-linecap",    "stroke-linejoin",   "stroke-miterlimit",
        "stroke-dasharray", "stroke-dashoffset", "clip-rule",    "visibility",        "paint-order",
        "font-family",    "font-style",     "font-weight",       "font-stretch",      "font-variant",
        "text-anchor",    "letter-spacing", "word-spacing",      "direction",         "color-interpolation",
        "color-interpolation-filters", "shape-rendering", "text-rendering", "image-rendering", "marker-start",
        "marker-mid",     "marker-end",     "dominant-baseline", "writing-mode",      "font-size"};
    std::unordered_map<std::string_view, uint8_t> m;
    // m.size() is read before the insertion, so `color` gets 0, `fill` 1 and so on up to
    // `font-size` with 34. uint8_t leaves room for 256 names.
    for (const char* n : names) m.emplace(n, static_cast<uint8_t>(m.size()));
    return m;
  }();
  auto it = numbers.find(name);
  if (it == numbers.end()) return std::nullopt;
  return it->second;
}

const std::string* own_value(const Element& e, std::string_view name) {
  const std::string* v = e.find(name);
  return v && trim(*v) != "inherit" ? v : nullptr;
}

// `recorded` tells two nulls apart: a record that no element up the chain has the property, and
// the absence of a record.
const Element* recorded_holder(const Element& e, uint8_t number, bool& recorded) {
  for (auto& [n, holder] : e.inherited_from)
    if (n == number) {
      recorded = true;
      return holder;
    }
  recorded = false;
  return nullptr;
}

// The element whose value of an inherited property `e` takes. Elements with many children, and
// every 16th element a search passes, record the answer: a later search stops at the first one it
// meets, so a search passes at most 16 elements that have not been searched before.
const Element* inherited_holder(const Element& e, std::string_view name, uint8_t number) {
  constexpr size_t kRecordEvery = 16, kManyChildren = 16;
  std::vector<const Element*> recording;
  const Element* holder = nullptr;
  size_t passed = 0;
  for (const Element* cur = &e; cur; cur = cur->parent, ++passed) {
    if (own_value(*cur, name)) {
      holder = cur;
      break;
    }
    bool recorded = false;
    holder = recorded_holder(*cur, number, recorded);
    if (recorded) break;
    // With `fill` set only on the root of a 40-deep chain, a search from the bottom records at
    // steps 16 and 32; a search from the bottom element's parent then ends after 15 steps. A
    // parent with 16 or more children records as soon as it is passed, so later searches from its
    // children end there.
    if ((passed > 0 && passed % kRecordEvery == 0) || cur->children.size() >= kManyChildren) recording.push_back(cur);
  }
  // An element that already had a record ended the loop before it could be pushed, so a property
  // number appears at most once per element. inherited_from changes even through a const Element,
  // and a record is not renewed when an attribute changes later.
  for (const Element* r : recording) r->inherited_from.emplace_back(number, holder);
  return holder;
}

}  // namespace

const std::string* property(const Element& e, std::string_view name, bool inherited) {
  if (inherited)
    if (auto number = inherited_number(name)) {
      const Element* holder = inherited_holder(e, name, *number);
      return holder ? own_value(*holder, name) : nullptr;
    }
  // Reached for properties that do not inherit and for inherited ones outside the numbered list. A
  // missing value ends a non-inherited lookup at once; a written `inherit` moves on to the parent,
  // where the same test applies.
  for (const Element* cur = &e; cur; cur = cur->parent) {
    const std::string* v = cur->find(name);
    if (v && trim(*v) != "inherit") return v;
    if (!v && !inherited) return nullptr;
  }
  return nullptr;
}

}  // namespace pictor
