# Unity builds of the libraries: the sources of a library are compiled a few at a time as one unit, so
# that the headers they share (the standard library, Asio, fmt, nlohmann-json and the tree's own) are
# parsed and their inline functions compiled once per batch rather than once per source.
#
# Left out: the test programs (one unit each already), the heavy targets (cmake/BuildJobs.cmake: their
# units are the largest, and joined they would pass the memory a unit is given), the targets listed in
# VELMORA_UNITY_EXCLUDED (units that cost their compile in code generation rather than in parsing, so
# that joining them gains little and raises the peak; the protocol's generated parts, split to keep
# each unit small; the agent's entry library, whose sources reach different parts of the agent: a
# test program that links one of them would take in the whole serving stack with the unit) and libraries of one source. The sources in
# VELMORA_UNITY_ALONE are compiled alone: each defines a file-local name (a log target, a helper) that
# another source of its library defines too.
#
# GCC takes every source of a unity unit for a header and reports, with -Wsubobject-linkage, each of
# its classes (coroutine frames included) that holds a type of an anonymous namespace; the warning is
# about types defined in headers, which these are not, so the unity units go without it.
# Off by default: joined, the libraries' sources make fewer and larger units, so that a change to a
# header most of them read (the runtime's task.h) rebuilds a larger share of the tree's units, for about
# 4% less compile time over the whole tree.
option(VELMORA_UNITY "Compile the sources of each library a few at a time as one unit" OFF)
# The top-level folders whose libraries have been checked for such names. Not the daemon: most of its
# sources define their own file-local log().
set(VELMORA_UNITY_MODULES kernel tendrildb applib ombrix)
set(VELMORA_UNITY_BATCH_SIZE 6 CACHE STRING "Most sources in one unit of a library's unity build")
set(VELMORA_UNITY_EXCLUDED ombrix_serving ombrix_tree ombrix_tunnels ombrix_files ombrix_bridge ombrix_processes
    ombrix_test_proto ombrix_protocol ombrix_entry_lib)
set(VELMORA_UNITY_ALONE
    applib/nativecerts/native_trusted_certificates.cpp ombrix/service/streaming_write.cpp
    ombrix/service/spawning/spawn.cpp ombrix/service/spawning/unix_child.cpp
    ombrix/transport/serve_transport.cpp ombrix/transport/special_channel.cpp ombrix/transport/vsock.cpp)

function(velmora_unity_candidate target out)
  set(${out} OFF PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
     OR ${target} IN_LIST VELMORA_HEAVY_TARGETS OR ${target} IN_LIST VELMORA_UNITY_EXCLUDED)
    return()
  endif()
  get_target_property(kind ${target} VELMORA_PCH_KIND)
  if(kind STREQUAL "test" OR target MATCHES "^velmora_pch_")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  if(count GREATER 1)
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# Marks the sources of <target> named in VELMORA_UNITY_ALONE.
function(velmora_keep_alone target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative IN_LIST VELMORA_UNITY_ALONE)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Turns the unity build on for every candidate made in the folders of VELMORA_UNITY_MODULES; called
# once every module is added.
function(velmora_apply_unity_builds)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  foreach(module IN LISTS VELMORA_UNITY_MODULES)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${module})
      get_property(added DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
      if(${PROJECT_SOURCE_DIR}/${module} IN_LIST added)
        velmora_unity_builds_in(${PROJECT_SOURCE_DIR}/${module})
      endif()
    endif()
  endforeach()
endfunction()

function(velmora_unity_builds_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    velmora_unity_candidate(${target} candidate)
    if(candidate)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH_SIZE})
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
      velmora_keep_alone(${target})
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    velmora_unity_builds_in(${child})
  endforeach()
endfunction()
