// The reader's element tree: SVG elements with their attributes after the style cascade.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pictor {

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
  std::vector<std::pair<std::string, std::string>> attributes;
  Element* parent = nullptr;
  const Element* previous = nullptr;  // the element sibling before it, set by the cascade
  // Where it stands among its parent's child elements of any namespace, and among those of its own
  // type, counted from 1; set as the tree is built, for the structural selectors.
  uint32_t position = 1, siblings = 1, type_position = 1, type_siblings = 1;
  bool empty = true;                      // neither child elements nor character data
  const std::string* language = nullptr;  // its own xml:lang or its nearest ancestor's, lower case
  std::vector<std::unique_ptr<Element>> children;

  const std::string* find(std::string_view name) const {
    for (auto& [k, v] : attributes)
      if (k == name) return &v;
    return nullptr;
  }
  void set(std::string_view name, std::string value) {
    for (auto& [k, v] : attributes)
      if (k == name) {
        v = std::move(value);
        return;
      }
    attributes.emplace_back(std::string(name), std::move(value));
  }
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
