# nlohmann-json's header without its two string-literal operators ("..."_json, "..."_json_pointer).
# In version 3.11 they are inline functions rather than templates, and the body of the first calls the
# parser: GCC instantiates the whole parser for it in every unit that includes <nlohmann/json.hpp>,
# whether the unit uses the literal or not. That costs 0.55 to 0.75 s a unit, in about 400 units. The
# tree uses neither literal, so at configure time the installed header is copied into the build folder
# without them (and without the global using-declarations of them), and that folder comes first in
# every unit's include path; the header's other files are still read where they are installed. Where
# the installed header does not hold the two operators as expected, it is used as it is.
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

# The installed header's text without the two operators, or "" when they are not where expected.
function(velmora_json_without_literals installed out)
  file(READ ${installed} text)
  velmora_cut_between(text "inline namespace literals\n{\ninline namespace json_literals\n{\n"
                      "}  // namespace json_literals\n}  // namespace literals\n")
  velmora_cut_between(text "#if JSON_USE_GLOBAL_UDLS\n" "#endif\n")
  # The copy is written by file(CONFIGURE @ONLY), so a text with @name@ or #cmakedefine is not copied.
  if(text MATCHES "operator \"\" _json" OR text MATCHES "@[A-Za-z0-9_]+@" OR text MATCHES "#cmakedefine")
    set(text "")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(VELMORA_JSON_HEADER_DIR ${CMAKE_BINARY_DIR}/json-header)
if(velmora_json_installed)
  velmora_json_without_literals(${velmora_json_installed} velmora_json_text)
endif()
if(velmora_json_text)
  # file(CONFIGURE) leaves the copy untouched when its text is the same: running CMake again rebuilds nothing.
  file(CONFIGURE OUTPUT ${VELMORA_JSON_HEADER_DIR}/nlohmann/json.hpp CONTENT "${velmora_json_text}" @ONLY)
  include_directories(BEFORE SYSTEM ${VELMORA_JSON_HEADER_DIR})
  message(STATUS "nlohmann-json: units read ${VELMORA_JSON_HEADER_DIR}/nlohmann/json.hpp, the installed header without its literal operators")
else()
  message(STATUS "nlohmann-json: the installed header is read as it is (its literal operators are not where expected)")
endif()
