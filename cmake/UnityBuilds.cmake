# Unity builds of the libraries: the sources of a library are compiled a few at a time as one unit, so
# that the headers they share (the standard library, Asio, fmt, nlohmann-json and the tree's own) are
# parsed and their inline functions compiled once per batch rather than once per source.
#
# Left out: the test programs (velmora_add_tests batches the files of a joined one itself), the heavy
# targets (cmake/BuildJobs.cmake: their units are the largest, and joined they would pass the memory a
# unit is given), the targets listed in
# VELMORA_UNITY_EXCLUDED (units that cost their compile in code generation rather than in parsing, so
# that joining them gains little and raises the peak; the protocol's generated parts, split to keep
# each unit small; the agent's entry library, whose sources reach different parts of the agent: a
# test program that links one of them would take in the whole serving stack with the unit) and libraries of one source. The sources in
# VELMORA_UNITY_ALONE are compiled alone: each defines a file-local name (a log target, a helper, a
# test's fixture) that another source of its library or test program defines too.
#
# GCC takes every source of a unity unit for a header and reports, with -Wsubobject-linkage, each of
# its classes (coroutine frames included) that holds a type of an anonymous namespace; the warning is
# about types defined in headers, which these are not, so the unity units go without it.
# A batch of sources that all read a header rebuilds as one unit when the header changes, so the share of
# the tree's units a change to the runtime's task.h rebuilds falls with every such batch and rises with a
# batch of sources that do not read it: the daemon's batches (below) keep to the sources that read it.
option(VELMORA_UNITY "Compile the sources of each library a few at a time as one unit" ON)
# The top-level folders whose libraries are batched. None of the agent's (ombrix) or the IDE bridge's
# (brume) sources reads task.h, so their batches raise the share of the tree's units a change to task.h
# rebuilds; the daemon's batches of task.h readers bring it back under a third (244 of 748 units, with
# the joined test programs' batches). The SVG library's (pictor) would take it past a third.
set(VELMORA_UNITY_MODULES kernel applib daemon ombrix brume)
# In the daemon only the libraries listed here are batched, and in them only the sources that read the
# runtime's task.h (velmora_reads, as `scripts/header-reach -l kernel/runtime/task.h` lists them): the
# sources that do not are compiled alone. A batch of sources that all read task.h lowers the share of the tree's units a
# change to it rebuilds; a batch with one that does not raises it. A library is listed when at least
# two of its sources read task.h and none of its units is heavy. Where sources of one library define the
# same file-local logger, it is one accessor in a small header of the library's (daemon/apps/larkspur/
# ide_log.h); a file-local one of another name gets a name of its own (confirmLog()).
# The local API's areas, the start-up, sign-in, the tool agent's client and the remote-development
# deployment and agent link are batched in pairs instead (VELMORA_UNITY_DAEMON_PAIRED_TARGETS): in
# batches of six they took 1.7 to 2.4 GiB. The batches of those listed take 1.36 GiB at most
# (endpoint_system, daemon_toolagent_deploy). The ssh client's sources share their loggers through
# daemon/openssh/impl/ssh_log.h.
set(VELMORA_UNITY_DAEMON_TARGETS
    daemon_apps_larkspur daemon_apps_larkspur_routing daemon_apps_satchel daemon_entities_domain
    daemon_entities_keychain daemon_observability daemon_ombrix daemon_os_process daemon_os_uri
    daemon_remdev_thinclient daemon_sshdeploy daemon_toolagent_deploy endpoint_system daemon_openssh
    daemon_core_launcher daemon_os_platform daemon_remdev_agentlink endpoint_test)
set(VELMORA_UNITY_BATCH_SIZE 6 CACHE STRING "Most sources in one unit of a library's unity build")
# Daemon libraries whose task.h readers are batched two at a time: their units are large (up to 1.2 GiB
# alone), and two of them share most of what they parse and instantiate, so a pair takes about what
# the larger one did alone and a little more memory (1.30 GiB at most, the remote-development area's).
set(VELMORA_UNITY_DAEMON_PAIRED_TARGETS
    endpoint_remdev endpoint_ssh endpoint_runtime daemon_core_startup daemon_auth_authn daemon_toolagent_client
    daemon_remdev_deployment endpoint_ombrix endpoint_workspaces daemon_remdev_agentlink_provider)
set(VELMORA_UNITY_EXCLUDED ombrix_serving ombrix_tree ombrix_tunnels ombrix_files ombrix_bridge ombrix_processes
    ombrix_test_proto ombrix_protocol ombrix_entry_lib)
# On Windows also: the agent's path methods, built as objects of their own before their library; the
# libraries whose Windows units define the same file-local helpers (wide_path, last_socket_error,
# Wide) or read <windows.h>, whose macros a neighbour's names meet (ERROR_ACCESS_DENIED); and the IDE
# bridge's catalogue, whose channel, batched with the readers the Windows test programs link, would
# need the build settings that only the library links.
if(WIN32)
  list(APPEND VELMORA_UNITY_EXCLUDED ombrix_tree_objects ombrix_windows brume_session_windows_core brume_ide_core
       daemon_core_launcher brume_ide_catalog)
endif()
set(VELMORA_UNITY_ALONE
    applib/nativecerts/native_trusted_certificates.cpp ombrix/service/streaming_write.cpp
    ombrix/service/spawning/spawn.cpp ombrix/service/spawning/unix_child.cpp
    ombrix/transport/serve_transport.cpp ombrix/transport/special_channel.cpp ombrix/transport/vsock.cpp
    ombrix/service/spawning/windows_child.cpp
    # the one source of a batch that reads task.h, or the one that does not
    kernel/durable/storage.cpp kernel/rebase/daemon_kernel.cpp kernel/rete/service/bound.cpp
    kernel/transactor/kernel_types.cpp applib/http/http_client.cpp
    # the daemon's largest ordinary unit (1.38 GiB): joined it would pass the memory a unit is given
    daemon/endpoints/ssh/ssh_ws_routes.cpp
    # with the control socket's it took 1.40 GiB
    daemon/endpoints/remdev/client_connection_socket.cpp
    # test files of joined test programs (velmora_unity_test_groups)
    kernel/rebase/tests/read_trace_test.cpp kernel/rebase/tests/shared_json_test.cpp kernel/tendrildb/tests/change_test.cpp
    kernel/tendrildb/tests/novelty_test.cpp daemon/logging/tests/log_setup_test.cpp daemon/logging/tests/logging_test.cpp
    daemon/toolagent/records/tests/tool_records_test.cpp brume/ide/sessions/tests/sessions_channel_test.cpp
    brume/ide/sessions/tests/sessions_timers_test.cpp brume/ide/catalog/tests/exchange_test.cpp
    brume/session/tests/probes_test.cpp brume/session/tests/windows_session_paths_test.cpp
    brume/session/tests/session_road_test.cpp ombrix/transport/tests/serving_test.cpp
    ombrix/transport/tests/special_channel_test.cpp pictor/tests/parse_test.cpp pictor/tests/reader_test.cpp)
# The test files of a joined test program (velmora_add_tests JOINED) go in units of
# VELMORA_TEST_UNITY_BATCH_SIZE: two in the daemon, whose test units are the largest, or the call's own
# batch (four in the daemon's folders whose test files take under 0.8 GiB each alone).
set(VELMORA_TEST_UNITY_BATCH_SIZE 4 CACHE STRING "Most test files in one unit of a joined test program")
set(VELMORA_DAEMON_TEST_UNITY_BATCH_SIZE 2 CACHE STRING "Most test files in one unit of a joined daemon test program")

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

# Turns the unity build on for every candidate made in the folders of VELMORA_UNITY_MODULES (added
# whole, or on Windows folder by folder); called once every module is added.
function(velmora_apply_unity_builds)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  get_property(added DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir IN LISTS added)
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(REGEX REPLACE "/.*" "" module "${relative}")
    if(module IN_LIST VELMORA_UNITY_MODULES)
      velmora_unity_builds_in(${dir})
    endif()
  endforeach()
endfunction()

# Compiles the sources of <target> that do not read <include> (velmora_reads) out of its batches.
function(velmora_unity_alone_unless_reading target include)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    if(path MATCHES "\\.(cpp|cc|cxx)$" AND EXISTS ${path})
      velmora_reads(${path} ${include} reads)
      if(NOT reads)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# Groups the test files of the joined test program <target> into units of <batch> (or the default of
# its module), the files that read task.h apart from those that do not: a unit of readers rebuilds when
# task.h changes, as each of them did, and one of non-readers does not. Names outside an anonymous
# namespace must differ between the files of one program whether compiled alone or not
# (build.joined_tests).
function(velmora_unity_test_groups target batch)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  if(NOT batch)
    set(batch ${VELMORA_TEST_UNITY_BATCH_SIZE})
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/daemon(/|$)")
      set(batch ${VELMORA_DAEMON_TEST_UNITY_BATCH_SIZE})
    endif()
  endif()
  set(count_reading 0)
  set(count_other 0)
  foreach(source IN LISTS sources)
    velmora_source_path(${source} ${dir} path relative)
    if(relative IN_LIST VELMORA_UNITY_ALONE OR NOT path MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    velmora_reads(${path} kernel/runtime/task.h reads)
    if(reads)
      set(side reading)
    else()
      set(side other)
    endif()
    math(EXPR unit "${count_${side}} / ${batch}")
    math(EXPR count_${side} "${count_${side}} + 1")
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${side}_${unit})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

function(velmora_unity_builds_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    velmora_unity_candidate(${target} candidate)
    set(batch ${VELMORA_UNITY_BATCH_SIZE})
    if(${target} IN_LIST VELMORA_UNITY_DAEMON_PAIRED_TARGETS)
      set(batch 2)
    elseif(candidate AND dir MATCHES "^${PROJECT_SOURCE_DIR}/daemon(/|$)" AND NOT ${target} IN_LIST VELMORA_UNITY_DAEMON_TARGETS)
      set(candidate OFF)
    endif()
    if(candidate AND dir MATCHES "^${PROJECT_SOURCE_DIR}/daemon(/|$)")
      velmora_unity_alone_unless_reading(${target} kernel/runtime/task.h)
    endif()
    if(candidate)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
      # Those written in the build folder are embedded resources, which read no task.h.
      velmora_mark_sources(${target} LISTED ${VELMORA_UNITY_ALONE} GENERATED PROPERTIES SKIP_UNITY_BUILD_INCLUSION)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    velmora_unity_builds_in(${child})
  endforeach()
endfunction()
