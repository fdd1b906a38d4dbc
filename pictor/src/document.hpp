// The reader's element tree: SVG elements with their attributes after the style cascade.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pictor {

// An element's attributes in the order the document wrote them (the writer keeps that order), with
// an index by name once there are enough of them that a search would cost: a set and a find take
// constant time however many the element has.
class Attributes {
 public:
  using Entry = std::pair<std::string, std::string>;

  Attributes() = default;
  Attributes(const Attributes& o) : entries_(o.entries_) {
    if (o.index_) index_ = std::make_unique<Index>(*o.index_);
  }
  Attributes& operator=(const Attributes& o) {
    if (this != &o) *this = Attributes(o);
    return *this;
  }
  Attributes(Attributes&&) noexcept = default;
  Attributes& operator=(Attributes&&) noexcept = default;

  const std::string* find(std::string_view name) const {
    if (index_) {
      auto it = index_->find(name);
      return it == index_->end() ? nullptr : &entries_[it->second].second;
    }
    for (auto& [k, v] : entries_)
      if (k == name) return &v;
    return nullptr;
  }
  void set(std::string_view name, std::string value) {
    if (auto* v = find(name)) {
      *const_cast<std::string*>(v) = std::move(value);
      return;
    }
    entries_.emplace_back(std::string(name), std::move(value));
    if (index_) index_->emplace(entries_.back().first, entries_.size() - 1);
    else if (entries_.size() > kSearched) build_index();
  }

  // The memory that setting one more attribute of this name and value takes, at most.
  size_t cost_of(std::string_view name, std::string_view value) const {
    size_t indexed = index_ || entries_.size() >= kSearched ? sizeof(Index::value_type) + 3 * sizeof(void*) : 0;
    return sizeof(Entry) + name.size() + value.size() + indexed;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Values may be changed in place; names only through `set`.
  std::vector<Entry>::iterator begin() { return entries_.begin(); }
  std::vector<Entry>::iterator end() { return entries_.end(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  static constexpr size_t kSearched = 16;  // up to this many, a search is cheaper than an index
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Index = std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>;

  void build_index() {
    index_ = std::make_unique<Index>();
    index_->reserve(entries_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

struct Element {
  Element() = default;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  // Without recursing: the tree is as deep as the document nests, whatever stack frees it.
  ~Element() {
    std::vector<std::unique_ptr<Element>> pending = std::move(children);
    while (!pending.empty()) {
      std::unique_ptr<Element> e = std::move(pending.back());
      pending.pop_back();
      for (auto& c : e->children) pending.push_back(std::move(c));
      e->children.clear();
    }
  }

  std::string tag;   // local name of an SVG element; empty for character data
  std::string text;  // character data, for a text child
  Attributes attributes;
  Element* parent = nullptr;
  const Element* previous = nullptr;  // the element sibling before it, set by the cascade
  // Where it stands among its parent's child elements of any namespace, and among those of its own
  // type, counted from 1; set as the tree is built, for the structural selectors.
  uint32_t position = 1, siblings = 1, type_position = 1, type_siblings = 1;
  bool empty = true;                      // neither child elements nor character data
  const std::string* language = nullptr;  // its own xml:lang or its nearest ancestor's, lower case
  std::vector<std::unique_ptr<Element>> children;
  // For an element that passes inherited properties on to many: where each one asked of it was
  // found (the element that holds it, or null), so that no ancestor is searched twice for it.
  mutable std::vector<std::pair<uint8_t, const Element*>> inherited_from;

  const std::string* find(std::string_view name) const { return attributes.find(name); }
  void set(std::string_view name, std::string value) { attributes.set(name, std::move(value)); }
  bool is_text() const { return tag.empty(); }
  std::string_view id() const {
    auto* v = find("id");
    return v ? std::string_view(*v) : std::string_view();
  }
};

struct ElementTree {
  std::deque<std::string> languages;  // the xml:lang values that elements point to
  std::unique_ptr<Element> root;
  std::unordered_map<std::string, Element*> ids;  // the first element with each id

  Element* by_id(std::string_view id) const {
    auto it = ids.find(std::string(id));
    return it == ids.end() ? nullptr : it->second;
  }
};

}  // namespace pictor
