#include "pictor/src/entities.hpp"

#include <cctype>
#include <unordered_map>

#include "pictor/src/reader.hpp"

namespace pictor {
namespace {

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the declarations of an internal subset; only general entities with a literal value count.
std::unordered_map<std::string, std::string> declarations(std::string_view subset) {
  std::unordered_map<std::string, std::string> out;
  size_t i = 0;
  while ((i = subset.find("<!", i)) != std::string_view::npos) {
    if (subset.substr(i, 4) == "<!--") {
      size_t end = subset.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    size_t start = i;
    // The declaration runs to the next '>' outside quotes.
    char quote = 0;
    size_t j = i + 2;
    for (; j < subset.size(); ++j) {
      if (quote) {
        if (subset[j] == quote) quote = 0;
      } else if (subset[j] == '"' || subset[j] == '\'') {
        quote = subset[j];
      } else if (subset[j] == '>') {
        break;
      }
    }
    std::string_view decl = subset.substr(start, j - start);
    i = j + 1;
    if (decl.substr(0, 8) != "<!ENTITY") continue;
    size_t k = 8;
    while (k < decl.size() && is_space(decl[k])) ++k;
    if (k < decl.size() && decl[k] == '%') continue;  // parameter entities are not used
    size_t name_start = k;
    while (k < decl.size() && is_name_char(decl[k])) ++k;
    std::string name(decl.substr(name_start, k - name_start));
    while (k < decl.size() && is_space(decl[k])) ++k;
    if (name.empty() || k >= decl.size() || (decl[k] != '"' && decl[k] != '\'')) continue;  // SYSTEM or PUBLIC
    char q = decl[k];
    size_t end = decl.find(q, k + 1);
    if (end == std::string_view::npos) continue;
    out.emplace(std::move(name), std::string(decl.substr(k + 1, end - k - 1)));  // the first declaration wins
  }
  return out;
}

class Expander {
 public:
  Expander(const std::unordered_map<std::string, std::string>& entities, size_t cap) : entities_(entities), cap_(cap) {}

  void expand(std::string_view text, std::string& out, int depth) {
    size_t i = 0;
    while (i < text.size()) {
      size_t amp = text.find('&', i);
      if (amp == std::string_view::npos) {
        out.append(text.substr(i));
        return;
      }
      out.append(text.substr(i, amp - i));
      size_t k = amp + 1;
      while (k < text.size() && is_name_char(text[k])) ++k;
      auto it = k < text.size() && text[k] == ';' && k > amp + 1 ? entities_.find(std::string(text.substr(amp + 1, k - amp - 1)))
                                                                 : entities_.end();
      if (it == entities_.end() || depth >= 16) {
        out += '&';
        i = amp + 1;
        continue;
      }
      added_ += it->second.size();
      if (added_ > cap_)
        throw ReadError(ReadError::Kind::ParsingFailed,
                        "entities expand to more than " + std::to_string(cap_) + " bytes");
      expand(it->second, out, depth + 1);
      i = k + 1;
    }
  }

 private:
  const std::unordered_map<std::string, std::string>& entities_;
  size_t cap_;
  size_t added_ = 0;
};

}  // namespace

std::optional<std::string> expand_internal_entities(std::string_view text, size_t cap) {
  size_t doctype = text.find("<!DOCTYPE");
  if (doctype == std::string_view::npos) return std::nullopt;
  size_t first_element = text.find('<');
  while (first_element != std::string_view::npos && first_element < doctype &&
         (text.substr(first_element, 2) == "<?" || text.substr(first_element, 4) == "<!--"))
    first_element = text.find('<', text.find('>', first_element));
  if (first_element != doctype) return std::nullopt;  // only a prolog's document type counts
  size_t open = text.find_first_of("[>", doctype);
  if (open == std::string_view::npos || text[open] != '[') return std::nullopt;
  size_t close = text.find("]", open);
  if (close == std::string_view::npos) return std::nullopt;
  auto entities = declarations(text.substr(open + 1, close - open - 1));
  if (entities.empty()) return std::nullopt;
  size_t after = text.find('>', close);
  if (after == std::string_view::npos) return std::nullopt;
  std::string out(text.substr(0, after + 1));
  Expander(entities, cap).expand(text.substr(after + 1), out, 0);
  return out;
}

}  // namespace pictor
