// From parsed XML to the element tree: SVG elements only, the style cascade applied, `use`
// references expanded into copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "pictor/src/document.hpp"
#include "pictor/src/reader.hpp"

namespace pictor {

ElementTree build_element_tree(const pugi::xml_document& xml, const std::optional<std::string>& user_sheet,
                               ParseBudget& budget);

// The value of a property on `e`: its own, or for an inherited one its nearest ancestor's.
const std::string* property(const Element& e, std::string_view name, bool inherited);

}  // namespace pictor
