# Precompiled headers: the third-party headers that most units parse (the standard library, Asio,
# nlohmann-json, fmt, and for the test programs GoogleTest and GoogleMock) are compiled once and
# loaded by every unit of the libraries and test programs, in place of parsing them again in each.
#
# GCC takes a precompiled header only into a compile with the same code-generation options (-O, -g,
# -fPIC or -fPIE, sanitizers) and the same definitions of the macros its headers test; otherwise it
# parses the header's text, which costs more than it saves. So each side (the agent builds fmt
# header-only and sizes Asio's recycling cache itself, ombrix/CMakeLists.txt) has three headers, one
# for the libraries, one for the test programs and one for the benchmarks, each compiled in a small
# holder target made where that side's options are in effect, and every library, test program or
# benchmark of that side reuses one.
# -Winvalid-pch (on by default, PCH_WARN_INVALID) reports a unit that could not use it, and the test
# build.precompiled_headers checks every unit's options against its header.
#
# Left out: the heavy targets (cmake/BuildJobs.cmake) other than test programs, whose peak the header
# would raise (it adds 30 to 150 MB to a unit's peak, up to 270 MB to the smallest; the heavy test
# programs' units stay under 1.3 GiB with it, and gain a tenth); programs other than the tests and
# benchmarks (a few units each); test programs built with the product's options; targets with C
# sources; the sources of VELMORA_PCH_SKIPPED. Loading the header
# costs a small unit more than it saves (0.3 to 0.8 s against units of under a second), but most of a
# library's units read Asio and the runtime, whose parse the header shortens by a fifth to a quarter.
option(VELMORA_PCH "Compile the common third-party headers of the libraries and test programs once" ON)
define_property(TARGET PROPERTY VELMORA_PCH_SIDE INITIALIZE_FROM_VARIABLE VELMORA_PCH_SIDE
                BRIEF_DOCS "Which side's precompiled headers the target takes (velmora_pch_holders)")

# Each is read by about half the units or more (scripts/header-reach).
set(VELMORA_PCH_HEADERS
    <algorithm> <any> <atomic> <chrono> <condition_variable> <coroutine> <deque> <filesystem> <functional>
    <iomanip> <iostream> <map> <memory> <mutex> <numeric> <optional> <ranges> <set> <span> <sstream>
    <string> <string_view> <system_error> <thread> <tuple> <unordered_map> <variant> <vector>
    <boost/asio/any_io_executor.hpp> <boost/asio/buffer.hpp> <boost/asio/dispatch.hpp>
    <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
    <fmt/format.h>
    # Read by about half the units. A unit that does not read it loses about 0.02 s and 18 MB to loading
    # it (cmake/JsonHeader.cmake takes out what made that half a second): less than a second set of
    # headers without it would cost to build.
    <nlohmann/json.hpp>)
set(VELMORA_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)
# Sources compiled without the header: with <string> precompiled, GCC 12 reports from inside it the
# -Warray-bounds false positives of std::string + const char* that it keeps quiet about when the
# header is parsed. Each is compiled alone, out of its library's batches.
set(VELMORA_PCH_SKIPPED
    applib/uri/uri.cpp applib/nativecerts/mac/security_framework_util.cpp daemon/core/launcher/launch_args.cpp
    daemon/core/shared/info.cpp daemon/pgpverifier/pgp_signatures_verifier.cpp)
# The top-level folders whose libraries take the libraries' header: the daemon's and the agent's.
# The IDE bridge's and the SVG library's own code is left as it is: the header's declarations take
# part in its unqualified calls (brume's JSON `quoted` would meet std::quoted).
set(VELMORA_PCH_LIBRARY_MODULES kernel applib daemon ombrix)

# The macros every unit that takes a precompiled header shares with it, whether it uses what brings
# them or not: fmt's definitions, as its side links it; NOMINMAX, which gRPC's flags (abseil's) give
# every unit that uses gRPC and which only <windows.h> reads; -pthread (_REENTRANT), which
# Threads::Threads gives the units of most of the agent; and Asio's and Beast's separate compilation
# (velmora_asio, cmake/Dependencies.cmake), with the library of their compiled parts, and the library
# of nlohmann-json's compiled instances (velmora_json, cmake/JsonHeader.cmake).
add_library(velmora_pch_definitions INTERFACE)
target_compile_definitions(velmora_pch_definitions INTERFACE
  $<IF:$<BOOL:$<TARGET_PROPERTY:VELMORA_AGENT>>,$<TARGET_PROPERTY:fmt::fmt-header-only,INTERFACE_COMPILE_DEFINITIONS>,$<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>>
  NOMINMAX)
target_compile_options(velmora_pch_definitions INTERFACE -pthread)
target_link_libraries(velmora_pch_definitions INTERFACE velmora_asio velmora_json)

# velmora_pch_holders(<side> [<header>...]): the holders of the libraries', the test programs' and the
# benchmarks' headers, for the targets made in this folder and below,
# with the options in effect here, and with the side's own headers added. Targets find them by
# VELMORA_PCH_SIDE. A holder is built only for the targets that take its header.
function(velmora_pch_holders side)
  set(VELMORA_PCH_SIDE ${side} PARENT_SCOPE)
  if(NOT VELMORA_PCH)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/velmora_pch_holder.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Compiles the precompiled header of its target.\n")
  set(headers ${VELMORA_PCH_HEADERS} ${ARGN})
  # Test programs are executables (-fPIE) with the tests' own code generation.
  velmora_pch_holder(velmora_pch_${side}_test ${source} EXECUTABLE OPTIONS "${VELMORA_TEST_CODEGEN_OPTIONS}"
                     LIBS GTest::gmock HEADERS ${headers} ${VELMORA_PCH_TEST_HEADERS})
  # Libraries are position-independent (-fPIC) and keep the product's code generation.
  velmora_pch_holder(velmora_pch_${side}_library ${source} HEADERS ${headers})
  # Benchmarks are executables with the product's code generation.
  velmora_pch_holder(velmora_pch_${side}_bench ${source} EXECUTABLE LIBS benchmark::benchmark
                     HEADERS ${headers} <benchmark/benchmark.h>)
endfunction()

# velmora_pch_holder(<name> <source> [EXECUTABLE] [OPTIONS <options>...] [LIBS <targets>...]
#                    HEADERS <header>...): one holder target, compiled only when a target takes its header.
function(velmora_pch_holder name source)
  cmake_parse_arguments(H "EXECUTABLE" "" "OPTIONS;LIBS;HEADERS" ${ARGN})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${source})
  if(H_EXECUTABLE)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    list(PREPEND H_OPTIONS -fPIE)
  endif()
  target_compile_options(${name} PRIVATE ${H_OPTIONS})
  target_link_libraries(${name} PRIVATE velmora_pch_definitions nlohmann_json::nlohmann_json velmora_fmt
                        ${H_LIBS})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
endfunction()

# The holder whose header <target> can take, or "" when none: that of the test programs for a test
# program (VELMORA_PCH_KIND, set by velmora_add_tests when the tests keep their own code generation),
# that of the benchmarks for a benchmark (VELMORA_PCH_KIND bench), that of the libraries for a static
# or object library, the last two in VELMORA_PCH_LIBRARY_MODULES, on a side with holders.
function(velmora_pch_holder_of target out)
  set(${out} "" PARENT_SCOPE)
  get_target_property(side ${target} VELMORA_PCH_SIDE)
  get_target_property(kind ${target} VELMORA_PCH_KIND)
  get_target_property(type ${target} TYPE)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "/.*" "" module "${dir}")
  if(kind STREQUAL "test")
    set(holder velmora_pch_${side}_test)
  elseif(kind STREQUAL "bench" AND module IN_LIST VELMORA_PCH_LIBRARY_MODULES)
    set(holder velmora_pch_${side}_bench)
  elseif(type MATCHES "^(STATIC|OBJECT)_LIBRARY$" AND NOT target MATCHES "^velmora_pch_"
         AND module IN_LIST VELMORA_PCH_LIBRARY_MODULES)
    set(holder velmora_pch_${side}_library)
  else()
    return()
  endif()
  if(NOT side OR (${target} IN_LIST VELMORA_HEAVY_TARGETS AND NOT kind STREQUAL "test"))
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  if(sources MATCHES "\\.(c|S|s)(;|$)")
    return()
  endif()
  set(${out} ${holder} PARENT_SCOPE)
endfunction()

# Gives every target made in <dir> and below the header it can take; called once every module is added.
function(velmora_apply_precompiled_headers dir)
  if(NOT VELMORA_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    velmora_pch_holder_of(${target} holder)
    if(holder)
      target_link_libraries(${target} PRIVATE velmora_pch_definitions)
      target_precompile_headers(${target} REUSE_FROM ${holder})
      velmora_mark_sources(${target} LISTED ${VELMORA_PCH_SKIPPED} PROPERTIES SKIP_PRECOMPILE_HEADERS SKIP_UNITY_BUILD_INCLUSION)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    velmora_apply_precompiled_headers(${child})
  endforeach()
endfunction()
