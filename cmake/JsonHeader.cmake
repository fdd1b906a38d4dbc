# nlohmann-json's header as the tree reads it: a copy of the installed one, made at configure time in the
# build folder, which comes first in every unit's include path (the header's other files are still read
# where they are installed). Where the installed header is not as expected, it is used as it is.
#
# The copy goes without the two string-literal operators ("..."_json, "..."_json_pointer). In version
# 3.11 they are inline functions rather than templates, and the body of the first calls the parser:
# GCC instantiated the whole parser for it in every unit that includes <nlohmann/json.hpp>, whether the
# unit used the literal or not, 0.55 to 0.75 s a unit in about 400 units. The tree uses neither literal
# (nor the global using-declarations of them, also left out).
#
# The copy also declares the tree's instances of the library's large class templates (the two value
# types, their parsers and lexers over the inputs the tree parses, the SAX builders and the
# serializers) as explicit instantiations defined elsewhere: velmora_json compiles them once, and every
# target that links nlohmann-json or takes a precompiled header links it. Otherwise each unit that
# parses or prints JSON compiled its own copies of them, most of its code generation when its own code
# is small. An instance not listed is compiled where it is used, as before.
set(velmora_json_installed "")
get_target_property(velmora_json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
foreach(dir IN LISTS velmora_json_dirs)
  if(EXISTS ${dir}/nlohmann/json.hpp)
    set(velmora_json_installed ${dir}/nlohmann/json.hpp)
    break()
  endif()
endforeach()

# Cuts from <text_var> the text from <begin> up to and including the first <end> after it; clears
# <text_var> when <begin> or that <end> is missing.
function(velmora_cut_between text_var begin end)
  string(FIND "${${text_var}}" "${begin}" first)
  if(first LESS 0)
    set(${text_var} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${${text_var}}" ${first} -1 rest)
  string(FIND "${rest}" "${end}" last)
  if(last LESS 0)
    set(${text_var} "" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${end}" end_length)
  math(EXPR after "${last} + ${end_length}")
  string(SUBSTRING "${${text_var}}" 0 ${first} head)
  string(SUBSTRING "${rest}" ${after} -1 tail)
  set(${text_var} "${head}${tail}" PARENT_SCOPE)
endfunction()

set(VELMORA_JSON_INSTANCES
    "basic_json<>" "basic_json<ordered_map>"
    "detail::parser<json, detail::iterator_input_adapter<std::string::const_iterator>>"
    "detail::lexer<json, detail::iterator_input_adapter<std::string::const_iterator>>"
    "detail::parser<ordered_json, detail::iterator_input_adapter<std::string::const_iterator>>"
    "detail::lexer<ordered_json, detail::iterator_input_adapter<std::string::const_iterator>>"
    "detail::parser<json, detail::iterator_input_adapter<const char*>>"
    "detail::lexer<json, detail::iterator_input_adapter<const char*>>"
    "detail::json_sax_dom_parser<json>" "detail::json_sax_dom_callback_parser<json>"
    "detail::json_sax_dom_parser<ordered_json>" "detail::json_sax_dom_callback_parser<ordered_json>"
    "detail::serializer<json>" "detail::serializer<ordered_json>")

# velmora_json_instances(<prefix> <out>): the instances above as explicit instantiations, each after
# <prefix> ("extern " for the declarations, "" for the definitions), in the library's namespace.
function(velmora_json_instances prefix out)
  set(text "namespace nlohmann {\n")
  foreach(instance IN LISTS VELMORA_JSON_INSTANCES)
    string(APPEND text "${prefix}template class ${instance};\n")
  endforeach()
  string(APPEND text "}  // namespace nlohmann\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The copy's text: the installed header's without the literal operators, with the instances declared;
# or "" when the installed header is not as expected.
function(velmora_json_copy_text installed out)
  file(READ ${installed} text)
  velmora_cut_between(text "inline namespace literals\n{\ninline namespace json_literals\n{\n"
                      "}  // namespace json_literals\n}  // namespace literals\n")
  velmora_cut_between(text "#if JSON_USE_GLOBAL_UDLS\n" "#endif\n")
  set(guard_end "#endif  // INCLUDE_NLOHMANN_JSON_HPP_")
  string(FIND "${text}" "${guard_end}" at REVERSE)
  if(at LESS 0)
    set(text "")
  else()
    velmora_json_instances("extern " declarations)
    string(SUBSTRING "${text}" 0 ${at} head)
    string(SUBSTRING "${text}" ${at} -1 tail)
    set(text "${head}\n// Compiled once, in velmora_json (cmake/JsonHeader.cmake).\n${declarations}\n${tail}")
  endif()
  # The copy is written by file(CONFIGURE @ONLY), so a text with @name@ or #cmakedefine is not copied.
  if(text MATCHES "operator \"\" _json" OR text MATCHES "@[A-Za-z0-9_]+@" OR text MATCHES "#cmakedefine")
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(VELMORA_JSON_HEADER_DIR ${CMAKE_BINARY_DIR}/json-header)
if(velmora_json_installed)
  velmora_json_copy_text(${velmora_json_installed} velmora_json_text)
endif()
if(velmora_json_text)
  # file(CONFIGURE) leaves the copy untouched when its text is the same: running CMake again rebuilds nothing.
  file(CONFIGURE OUTPUT ${VELMORA_JSON_HEADER_DIR}/nlohmann/json.hpp CONTENT "${velmora_json_text}" @ONLY)
  include_directories(BEFORE SYSTEM ${VELMORA_JSON_HEADER_DIR})
  velmora_json_instances("" definitions)
  file(CONFIGURE OUTPUT ${VELMORA_JSON_HEADER_DIR}/json_parts.cpp
       CONTENT "// nlohmann-json's instances that the tree's copy of its header declares.\n#include <nlohmann/json.hpp>\n\n${definitions}"
       @ONLY)
  add_library(velmora_json STATIC ${VELMORA_JSON_HEADER_DIR}/json_parts.cpp)
  set_property(TARGET nlohmann_json::nlohmann_json APPEND PROPERTY INTERFACE_LINK_LIBRARIES velmora_json)
  message(STATUS "nlohmann-json: units read ${VELMORA_JSON_HEADER_DIR}/nlohmann/json.hpp, the installed header without its literal operators and with its large instances compiled once")
else()
  add_library(velmora_json INTERFACE)
  message(STATUS "nlohmann-json: the installed header is read as it is (it is not as expected)")
endif()
