# Helpers shared by every module's CMakeLists.txt.

# How a folder's library builds on both platforms. The folder's CMakeLists is the same for Linux and
# Windows: one add_library under the one name, from the same portable sources; what differs is the
# system calls, kept in the folder's platform/ files (platform/<name>.h, the interface, with
# platform/<name>_posix.cpp and platform/<name>_windows.cpp) and added with velmora_platform_sources.
# The third-party targets keep their Linux names on Windows (cmake/WindowsDependencies.cmake), so
# target_link_libraries is the same line too; a system library only Windows needs (ws2_32, advapi32)
# goes to the WINDOWS_LIBS of velmora_platform_sources. velmora_add_tests is the same call as well:
# on Windows it makes one program of the folder's tests run under Wine, leaving out the files named
# LINUX_ONLY. What has no Windows counterpart at all (D-Bus, /proc readers, stand-in .so files) stays
# in an if(NOT WIN32) block of the folder.

# velmora_platform_sources(<target> [POSIX <files...>] [WINDOWS <files...>] [WINDOWS_LIBS <libs...>]):
# adds the files of the platform being built for to <target>, and on Windows links WINDOWS_LIBS.
function(velmora_platform_sources target)
  cmake_parse_arguments(P "" "" "POSIX;WINDOWS;WINDOWS_LIBS" ${ARGN})
  if(WIN32)
    target_sources(${target} PRIVATE ${P_WINDOWS})
    if(P_WINDOWS_LIBS)
      target_link_libraries(${target} PRIVATE ${P_WINDOWS_LIBS})
    endif()
  else()
    target_sources(${target} PRIVATE ${P_POSIX})
  endif()
endfunction()

# Adds <dir> when it holds a CMakeLists.txt and VELMORA_MODULES (if set) names it.
function(velmora_add_module dir)
  if(VELMORA_MODULES AND NOT dir IN_LIST VELMORA_MODULES)
    return()
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that holds a CMakeLists.txt.
function(velmora_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# velmora_source_path(<source> <folder> <path out> <relative out>): a target's source as an absolute
# path (a relative name is taken from <folder>, the target's) and as a path from the top of the tree, as
# the tree's lists of sources name them.
function(velmora_source_path source folder path_out relative_out)
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE path)
  cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
  set(${path_out} ${path} PARENT_SCOPE)
  set(${relative_out} ${relative} PARENT_SCOPE)
endfunction()

# velmora_mark_sources(<target> LISTED <paths...> [GENERATED] PROPERTIES <property>...): turns each
# property on for the sources of <target> whose path from the top folder is among LISTED, and with
# GENERATED for those written in the build folder too.
function(velmora_mark_sources target)
  cmake_parse_arguments(M "GENERATED" "" "LISTED;PROPERTIES" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(on "")
  foreach(property IN LISTS M_PROPERTIES)
    list(APPEND on ${property} ON)
  endforeach()
  foreach(source IN LISTS sources)
    velmora_source_path(${source} ${source_dir} path relative)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE in_build_folder)
    if(relative IN_LIST M_LISTED OR (M_GENERATED AND in_build_folder))
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES ${on})
    endif()
  endforeach()
endfunction()

# velmora_reads(<file> <include> <out>): whether <file> includes <include> (a name as written in an
# #include: nlohmann/json.hpp, kernel/runtime/task.h), itself or through the project's own headers. An
# included name is looked for from the top of the tree and beside the including file, and otherwise,
# as the targets add include folders of their own, in every header of the tree whose path ends with
# it. Headers generated during the build are not there yet and count as not reading it. The build
# uses the answers to choose how to compile, never what: a wrong one costs time. Memoised for the
# configure run.
function(velmora_reads file include out)
  set(key "VELMORA_READS:${include}:${file}")
  get_property(known GLOBAL PROPERTY "${key}" SET)
  if(NOT known)
    # Marked first, so that headers that include each other end.
    set_property(GLOBAL PROPERTY "${key}" OFF)
    set(reads OFF)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(dir ${file} DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
      if(name STREQUAL include)
        set(reads ON)
        break()
      endif()
      velmora_project_headers_named(${name} ${dir} headers)
      foreach(header IN LISTS headers)
        velmora_reads(${header} ${include} reads)
        if(reads)
          break()
        endif()
      endforeach()
      if(reads)
        break()
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY "${key}" ${reads})
  endif()
  get_property(reads GLOBAL PROPERTY "${key}")
  set(${out} ${reads} PARENT_SCOPE)
endfunction()

# The project's headers that #include <name> in a file of <dir> can mean (velmora_reads).
function(velmora_project_headers_named name dir out)
  foreach(candidate IN ITEMS ${PROJECT_SOURCE_DIR}/${name} ${dir}/${name})
    if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
      set(${out} ${candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_property(indexed GLOBAL PROPERTY VELMORA_HEADERS_INDEXED)
  if(NOT indexed)
    set_property(GLOBAL PROPERTY VELMORA_HEADERS_INDEXED ON)
    foreach(module IN LISTS VELMORA_ALL_MODULES)
      file(GLOB_RECURSE headers LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/${module}/*.h
           ${PROJECT_SOURCE_DIR}/${module}/*.hpp)
      foreach(header IN LISTS headers)
        get_filename_component(base ${header} NAME)
        set_property(GLOBAL APPEND PROPERTY "VELMORA_HEADERS_NAMED:${base}" ${header})
      endforeach()
    endforeach()
  endif()
  get_filename_component(base ${name} NAME)
  get_property(headers GLOBAL PROPERTY "VELMORA_HEADERS_NAMED:${base}")
  # Compared as text: an included name may hold characters a regular expression reads (grpc++).
  set(found)
  string(LENGTH "/${name}" suffix_length)
  foreach(header IN LISTS headers)
    string(LENGTH "${header}" length)
    math(EXPR start "${length} - ${suffix_length}")
    if(start GREATER_EQUAL 0)
      string(SUBSTRING "${header}" ${start} -1 tail)
      if(tail STREQUAL "/${name}")
        list(APPEND found ${header})
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Labels every test that gtest_discover_tests finds in <target>. The labels are set from a file CTest
# includes after the discovered list, because a list passed through the discovery's PROPERTIES loses
# everything after its first element.
# The test environment is set there too, for the same reason; under the thread sanitizer with the
# sanitizer's suppressions added (every program a test starts inherits them).
function(velmora_label_discovered_tests target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(environment "")
  set(variables ${VELMORA_TEST_ENVIRONMENT})
  if(SANITIZE MATCHES "thread")
    list(APPEND variables "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  if(variables)
    set(environment "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${variables}\")\n")
  endif()
  # Generated, so that generator expressions in the environment are resolved.
  file(GENERATE OUTPUT ${file} CONTENT "foreach(test IN LISTS ${target}_TESTS)
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARGN}\")
${environment}endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# A test program's own code is compiled for a quick build rather than for speed: the code under
# test comes optimised from its libraries, and most of a test file's compile time is spent optimising
# and describing (for the debugger) the coroutines and templates of its cases. Line tables stay, so
# backtraces and failure locations still name the source line.
set(VELMORA_TEST_CODEGEN_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Og -g1>)
# The Windows test programs are linked without debug information (velmora_add_windows_tests): the
# linker of PE images keeps every unit's copy of the descriptions of inline and template code, which
# made them most of the Windows tree's size and of its links' time. Their own code is compiled without
# it too. The programs listed keep theirs: their tests read the frames' names and lines from it.
set(VELMORA_WINDOWS_TEST_CODEGEN_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Og -g0>)
set(VELMORA_WINDOWS_TEST_DEBUG_LINKS applib_observability_tests)
# Tests and benchmarks build records with only the fields a case needs, the trailing optional ones
# left to their empty value on purpose.
set(VELMORA_TEST_WARNING_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)

# velmora_add_tests(LABEL <label> [EXTRA_LABELS ...] LIBS <targets...> [SOURCES <files>] [TIMEOUT <s>]
#                   [PRODUCT_CODEGEN] [JOINED [BATCH <n>]])
# One test program per tests/*_test.cpp (or per given source), so a broken test file only breaks itself;
# with JOINED, one program for them all, named after the folder (daemon_core_snapshot_tests; a folder
# named tests adds nothing: ombrix_transport_tests), whose files are compiled a few at a time as one
# unit (velmora_unity_test_groups, cmake/UnityBuilds.cmake; BATCH at most). Most
# of a test file's compile is the headers it shares with the others beside it: two daemon test files
# compiled as one unit take little more than the larger alone. Heavy sources (cmake/BuildJobs.cmake)
# keep a program of their own, and so do those of VELMORA_TEST_OWN_PROGRAM, which define for their
# whole program what the others' tests must not get: replaced allocation functions, sanitizer options,
# wrapped runtime functions.
# Each program is registered with CTest per test case, as <label>.<suite>.<case>, and labelled with the
# module.
# PRODUCT_CODEGEN compiles the tests with the product's own options, for tests of code generation.
# LINUX_ONLY names test files that use what only Linux has (fork, /proc, signals, stand-in shared
# libraries); the Windows build leaves them out.
# In the Windows build the same call makes one program for the folder's tests (velmora_wine_tests).
function(velmora_add_tests)
  cmake_parse_arguments(T "PRODUCT_CODEGEN;JOINED" "LABEL;TIMEOUT;BATCH" "LIBS;SOURCES;EXTRA_LABELS;ENV;LINUX_ONLY" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  endif()
  if(WIN32)
    velmora_wine_tests()
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(joined "")
  foreach(src ${T_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    set(target ${T_LABEL}_${name})
    string(REPLACE "/" "_" target ${target})
    velmora_source_path(${src} ${CMAKE_CURRENT_SOURCE_DIR} path relative)
    if(T_JOINED AND NOT target IN_LIST VELMORA_HEAVY_TARGETS AND NOT relative IN_LIST VELMORA_TEST_OWN_PROGRAM)
      list(APPEND joined ${src})
    else()
      velmora_add_test_program(${target} ${src})
    endif()
  endforeach()
  if(joined)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/tests$" "" folder ${folder})
    string(REPLACE "/" "_" target ${folder}_tests)
    velmora_add_test_program(${target} ${joined})
    velmora_unity_test_groups(${target} "${T_BATCH}")
  endif()
endfunction()

# The Windows half of velmora_add_tests (a macro: it reads the call's T_ variables). The folder's
# test files, less LINUX_ONLY, are one program run under Wine as one CTest test
# (velmora_add_windows_tests), named as the Linux build's joined program (kernel_rete_tests, with _2,
# _3... for a folder's later calls); a file of VELMORA_TEST_OWN_PROGRAM, or the one file of a call
# that is not JOINED, keeps a program of its own, named as on Linux. A case that needs what Wine lacks skips itself at run time.
macro(velmora_wine_tests)
  set(wine_joined "")
  list(LENGTH T_SOURCES wine_sources)
  foreach(src IN LISTS T_SOURCES)
    velmora_source_path(${src} ${CMAKE_CURRENT_SOURCE_DIR} path relative)
    get_filename_component(name ${src} NAME)
    set(excluded OFF)
    foreach(linux_only IN LISTS T_LINUX_ONLY)
      get_filename_component(linux_only_name ${linux_only} NAME)
      if(name STREQUAL linux_only_name)
        set(excluded ON)
      endif()
    endforeach()
    if(excluded)
      continue()
    elseif(relative IN_LIST VELMORA_TEST_OWN_PROGRAM OR (NOT T_JOINED AND wine_sources EQUAL 1))
      get_filename_component(stem ${src} NAME_WE)
      string(REPLACE "/" "_" own ${T_LABEL}_${stem})
      velmora_add_wine_test_program(${own} ${src})
    else()
      list(APPEND wine_joined ${src})
    endif()
  endforeach()
  if(wine_joined)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" program ${folder}_tests)
    set(wine_program ${program})
    set(wine_call 2)
    while(TARGET ${wine_program})
      set(wine_program ${program}_${wine_call})
      math(EXPR wine_call "${wine_call} + 1")
    endwhile()
    velmora_add_wine_test_program(${wine_program} ${wine_joined})
  endif()
endmacro()

macro(velmora_add_wine_test_program program)
  set(wine_codegen "")
  if(T_PRODUCT_CODEGEN)
    set(wine_codegen PRODUCT_CODEGEN)
  endif()
  velmora_add_windows_tests(NAME ${program} LABEL ${T_LABEL} EXTRA_LABELS ${T_EXTRA_LABELS} SOURCES ${ARGN}
                            LIBS ${T_LIBS} ENV ${T_ENV} ${wine_codegen})
endmacro()

set(VELMORA_TEST_OWN_PROGRAM daemon/openssh/tests/parser_patterns_test.cpp pictor/tests/ffi_test.cpp
    kernel/runtime/tests/failure_modes_test.cpp brume/ide/peers/tests/peer_process_files_test.cpp)

# One test program of velmora_add_tests, with the options of its call.
macro(velmora_add_test_program target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE "${VELMORA_TEST_WARNING_OPTIONS}")
  if(NOT T_PRODUCT_CODEGEN)
    target_compile_options(${target} PRIVATE "${VELMORA_TEST_CODEGEN_OPTIONS}")
    set_target_properties(${target} PROPERTIES VELMORA_PCH_KIND test)
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${target}
    TEST_PREFIX "${T_LABEL}."
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}"
    DISCOVERY_TIMEOUT 60)
  set(VELMORA_TEST_ENVIRONMENT ${T_ENV})
  velmora_label_discovered_tests(${target} ${T_LABEL} ${T_EXTRA_LABELS})
endmacro()

# velmora_add_benchmarks(NAME <prefix> LIBS <targets...>): one program per bench/*.cpp, not run by CTest.
function(velmora_add_benchmarks)
  cmake_parse_arguments(B "" "NAME" "LIBS" ${ARGN})
  if(NOT VELMORA_BENCHMARKS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${B_NAME}_${name} ${src})
    target_link_libraries(${B_NAME}_${name} PRIVATE ${B_LIBS} benchmark::benchmark)
    target_compile_options(${B_NAME}_${name} PRIVATE "${VELMORA_TEST_WARNING_OPTIONS}")
    set_target_properties(${B_NAME}_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
                          VELMORA_PCH_KIND bench)
  endforeach()
endfunction()

# mingw-w64's compiler, where it is installed: the build checks the Windows-only files with it.
find_program(MINGW_CXX x86_64-w64-mingw32-g++)

# velmora_windows_check(<stamp> <file> [OPTIONS <options>...] [DEPENDS <files>...]): the step that
# compiles the Windows-only <file> (from the current source folder) against mingw-w64's SDK headers and
# then touches <stamp>. It runs again when <file>, a header it read (the compiler's depfile) or one of
# DEPENDS changes. Call it where MINGW_CXX is found and the build is not for Windows.
function(velmora_windows_check stamp file)
  cmake_parse_arguments(W "" "" "OPTIONS;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${MINGW_CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Werror ${W_OPTIONS} -I${PROJECT_SOURCE_DIR}
            -MD -MF ${stamp}.d -MT ${stamp} ${CMAKE_CURRENT_SOURCE_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${W_DEPENDS}
    DEPFILE ${stamp}.d
    COMMENT "Compiling ${file} against <windows.h>")
endfunction()

# velmora_check_windows_binding(<target> <file>): where a mingw toolchain exists (and the build is not
# for Windows), the target <target> checks <file> with velmora_windows_check.
function(velmora_check_windows_binding target file)
  if(MINGW_CXX AND NOT WIN32)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
    velmora_windows_check(${stamp} ${file})
    add_custom_target(${target} ALL DEPENDS ${stamp})
  endif()
endfunction()

include(GoogleTest)

# velmora_add_daemon_process_test(<test name> TARGET <program> LABEL <label> SOURCE <file>
#                                 [LIBS <targets...>] [BINARIES <DEFINITION>=<target>...]
#                                 [TIMEOUT <s>] [ENV <entries...>])
# A test program that runs the built daemon as a process, under the unprivileged test user, compiled
# like the other test programs (VELMORA_TEST_CODEGEN_OPTIONS, their precompiled header). It gets
# the daemon's path as VELMORAD_BINARY and each of BINARIES as its definition. It is one CTest test
# for the whole program, since the labels of discovered tests keep only their first entry.
# On Windows there are none: they talk to the daemon's API over AF_UNIX, which Wine lacks.
function(velmora_add_daemon_process_test test_name)
  if(WIN32)
    return()
  endif()
  cmake_parse_arguments(P "" "TARGET;LABEL;SOURCE;TIMEOUT" "LIBS;BINARIES;ENV" ${ARGN})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  add_executable(${P_TARGET} ${P_SOURCE})
  target_link_libraries(${P_TARGET} PRIVATE ${P_LIBS} OpenSSL::Crypto nlohmann_json::nlohmann_json velmora_asio GTest::gtest_main)
  target_include_directories(${P_TARGET} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${P_TARGET} PRIVATE "${VELMORA_TEST_CODEGEN_OPTIONS}" "${VELMORA_TEST_WARNING_OPTIONS}")
  set_target_properties(${P_TARGET} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests VELMORA_PCH_KIND test)
  set(definitions VELMORAD_BINARY="$<TARGET_FILE:velmorad>")
  set(programs velmorad)
  foreach(binary ${P_BINARIES})
    string(REPLACE "=" ";" pair ${binary})
    list(GET pair 0 definition)
    list(GET pair 1 program)
    list(APPEND definitions ${definition}="$<TARGET_FILE:${program}>")
    list(APPEND programs ${program})
  endforeach()
  target_compile_definitions(${P_TARGET} PRIVATE ${definitions})
  add_dependencies(${P_TARGET} ${programs})
  add_test(NAME ${test_name} COMMAND ${P_TARGET})
  set_tests_properties(${test_name} PROPERTIES LABELS "${P_LABEL};unprivileged" TIMEOUT ${P_TIMEOUT}
                       SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(P_ENV)
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${P_ENV}")
  endif()
endfunction()

# velmora_add_windows_tests(NAME <program> SOURCES <files...> [LIBS <targets...>] [LABEL <label>]
#                           [EXTRA_LABELS <labels...>] [ENV <entries...>] [TIMEOUT <s>] [PRODUCT_CODEGEN]
#                           [DELIVERED]):
# in the Windows build, one GoogleTest program run under wine64 (the toolchain's emulator) as ONE
# CTest test, <label>.windows.<program>, labelled windows, <label> and EXTRA_LABELS. It runs in the test Wine prefix of the build tree (build/windows/wineprefix, which
# /work/tools/wtest and scripts/test prepare); a case that needs what Wine lacks skips itself.
# The programs share that prefix and run side by side: each makes a temporary folder of its own as it
# starts, which TEMP and TMP then name (kernel/base/tests/windows_test_temporary_folder.cpp).
# The program is linked without debug information (VELMORA_WINDOWS_TEST_DEBUG_LINKS), except where its
# tests read it. With DELIVERED it runs as a deliverable is made (velmora_windows_deliverable): from
# tests/delivered/, stripped, its symbols in the ".debug" file beside it.
function(velmora_add_windows_tests)
  cmake_parse_arguments(W "PRODUCT_CODEGEN;DELIVERED" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;EXTRA_LABELS;ENV" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  if(NOT W_NAME OR NOT W_SOURCES)
    message(FATAL_ERROR "velmora_add_windows_tests: NAME and SOURCES are required")
  endif()
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 300)
  endif()
  if(NOT TARGET velmora_windows_test_temporary_folder)
    add_library(velmora_windows_test_temporary_folder OBJECT
                ${PROJECT_SOURCE_DIR}/kernel/base/tests/windows_test_temporary_folder.cpp)
    target_link_libraries(velmora_windows_test_temporary_folder PUBLIC quill_native_text GTest::gtest)
    target_compile_options(velmora_windows_test_temporary_folder PRIVATE "${VELMORA_WINDOWS_TEST_CODEGEN_OPTIONS}")
  endif()
  add_executable(${W_NAME} ${W_SOURCES})
  target_link_libraries(${W_NAME} PRIVATE ${W_LIBS} velmora_windows_test_temporary_folder GTest::gmock GTest::gtest_main)
  target_compile_options(${W_NAME} PRIVATE "${VELMORA_TEST_WARNING_OPTIONS}")
  if(NOT W_PRODUCT_CODEGEN)
    target_compile_options(${W_NAME} PRIVATE "${VELMORA_WINDOWS_TEST_CODEGEN_OPTIONS}")
  endif()
  if(NOT W_DELIVERED AND NOT W_NAME IN_LIST VELMORA_WINDOWS_TEST_DEBUG_LINKS)
    target_link_options(${W_NAME} PRIVATE LINKER:--strip-debug)
  endif()
  set_target_properties(${W_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(W_NAME IN_LIST VELMORA_WINE_PENDING)
    return()  # built, so that it keeps compiling, but not yet run (CMakeLists.txt says why)
  endif()
  set(name windows.${W_NAME})
  if(W_LABEL)
    set(name ${W_LABEL}.${name})
  endif()
  if(W_DELIVERED)
    set(delivered ${CMAKE_BINARY_DIR}/tests/delivered/$<TARGET_FILE_NAME:${W_NAME}>)
    velmora_windows_make_deliverable(${W_NAME} ${CMAKE_BINARY_DIR}/tests/delivered $<TARGET_FILE_NAME:${W_NAME}>)
    add_test(NAME ${name} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${delivered} --gtest_color=no)
  else()
    add_test(NAME ${name} COMMAND ${W_NAME} --gtest_color=no)
  endif()
  # Wine hands an unhandled exception to its debugger and the program then exits with 0: the
  # crash is told by Wine's own line in the output.
  set(labels windows ${W_LABEL} ${W_EXTRA_LABELS})
  set(environment ${VELMORA_WINE_ENVIRONMENT} ${W_ENV})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${W_TIMEOUT}
                       ENVIRONMENT "${environment}" FAIL_REGULAR_EXPRESSION "wine: Unhandled")
endfunction()

# velmora_windows_deliverable(<program> [NAME <file name>]): in the Windows build, the program delivered
# in the host build's bin/ (as <file name>, else under its own): stripped, its symbols in
# "<file name>.debug" beside it, importing no DLL beyond Windows' own.
function(velmora_windows_deliverable target)
  cmake_parse_arguments(D "" "NAME" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  if(NOT D_NAME)
    set(D_NAME $<TARGET_FILE_NAME:${target}>)
  endif()
  velmora_windows_make_deliverable(${target} ${VELMORA_HOST_BUILD_DIR}/bin ${D_NAME})
endfunction()

# velmora_windows_make_deliverable(<target> <folder> <file name>): after <target> links, the Windows
# program or DLL <folder>/<file name> is made from it (ombrix/entry/deliverable.cmake), with the host
# build's zdebug_sizes.
function(velmora_windows_make_deliverable target folder name)
  find_program(VELMORA_MINGW_OBJDUMP ${VELMORA_MINGW_TRIPLE}-objdump REQUIRED)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DDELIVERABLE=${folder}/${name}
            -DOBJCOPY=${CMAKE_OBJCOPY} -DOBJDUMP=${VELMORA_MINGW_OBJDUMP}
            -DZDEBUG_SIZES=${VELMORA_HOST_BUILD_DIR}/bin/zdebug_sizes -P ${PROJECT_SOURCE_DIR}/ombrix/entry/deliverable.cmake
    VERBATIM)
endfunction()
