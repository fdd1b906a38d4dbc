#pragma once
// Field readers for records read straight from JSON text (registry documents, acp.json, the
// overlay file), in the JSON reader's words: "invalid type: integer `1`, expected a string".

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brume/ide/json/reader.h"
#include "brume/ide/json/value.h"

namespace brume::catalog {

// Keys in the order they first occur; a repeated key keeps its place and takes the later value.
template <class T>
using OrderedMap = std::vector<std::pair<std::string, T>>;
using TextMap = OrderedMap<std::string>;
// The map as a JSON object (its keys sorted, as every object the bridge writes).
json::Value text_map_value(const TextMap& map);

std::string read_text(json::Reader& r);
std::vector<std::string> read_text_list(json::Reader& r);
// True (and stepped over) when the value is null.
bool read_null(json::Reader& r);
// true/false, or a string that is either once folded to lower case.
bool parse_lenient_bool(json::Reader& r);
bool read_bool(json::Reader& r);

void read_map_entries(json::Reader& r, const std::function<void(std::string key)>& value);

template <class T>
OrderedMap<T> read_map(json::Reader& r, const std::function<T(json::Reader&)>& value) {
  OrderedMap<T> map;
  read_map_entries(r, [&](std::string key) {
    T v = value(r);
    for (auto& entry : map) {
      if (entry.first == key) {
        entry.second = std::move(v);
        return;
      }
    }
    map.emplace_back(std::move(key), std::move(v));
  });
  return map;
}

inline TextMap read_text_map(json::Reader& r) { return read_map<std::string>(r, read_text); }

template <class T>
std::optional<T> read_optional(json::Reader& r, const std::function<T(json::Reader&)>& value) {
  if (read_null(r)) return std::nullopt;
  return value(r);
}

// Compact writers: members in the order they are appended.
void write_text_list(std::string& out, const std::vector<std::string>& list);
void write_text_map(std::string& out, const TextMap& map);
void write_key(std::string& out, bool& first, std::string_view key);

}  // namespace brume::catalog
