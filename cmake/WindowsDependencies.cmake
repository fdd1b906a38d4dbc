# The Windows build's dependencies (included by Dependencies.cmake under WIN32): static archives
# cross-built by scripts/windows-deps into VELMORA_WINDOWS_PREFIX, mingw-w64's own libraries (zlib
# from libz-mingw-w64-dev), and the header-only libraries seen through the prefix. The imported
# targets keep the Linux build's names, so that a module's Windows targets link as its Linux ones do.
# Every program is linked statically: it needs no DLL beyond Windows' own.
set(VELMORA_WINDOWS_PREFIX "" CACHE PATH "Prefix of the cross-built libraries (scripts/windows-deps)")
if(NOT VELMORA_WINDOWS_PREFIX OR NOT EXISTS ${VELMORA_WINDOWS_PREFIX}/include)
  message(FATAL_ERROR "VELMORA_WINDOWS_PREFIX (${VELMORA_WINDOWS_PREFIX}) holds no libraries: run scripts/windows-deps")
endif()
set(velmora_windows_include ${VELMORA_WINDOWS_PREFIX}/include)
# What /usr/include is to the Linux build: every unit sees the prefix's headers.
include_directories(SYSTEM ${velmora_windows_include})

set(CMAKE_THREAD_PREFER_PTHREAD ON)
find_package(Threads REQUIRED)
# No libgcc, libstdc++ or winpthread DLL beside the programs.
add_link_options(-static -static-libgcc -static-libstdc++)
# The tree's libraries as thin archives, which name their objects where they lie instead of holding a
# second copy of each: a fifth of the tree's size.
foreach(lang IN ITEMS C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
# Windows 10's API (pseudo consoles, the newer file calls); Asio and the Windows headers agree on it.
# Without the drawing API, whose macros (ERROR, among others) would rename the tree's own identifiers
# in every unit that reads <windows.h>: no program here draws.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX NOGDI)
# GCC's interprocedural register allocation lets a caller keep values in registers that its own unit's
# copy of an inline callee leaves alone; the linker keeps one copy of each such function for the whole
# program, perhaps another unit's built with other options (the tests' -Og), and under mingw-w64 the
# caller then lost them: the entity database's map edit read its key through a stray address.
add_compile_options(-fno-ipa-ra)
# Debug information in DWARF 4: the symbol reader a Windows program asks for its frames' names and lines
# (DbgHelp, Wine's included) reads that version and not GCC's default 5. It goes with the
# configuration's own flags, ahead of the level the compile options give (-g1): after it, -gdwarf-4
# would set the level back to -g2.
foreach(lang IN ITEMS C CXX)
  foreach(config IN ITEMS DEBUG RELWITHDEBINFO)
    string(APPEND CMAKE_${lang}_FLAGS_${config} " -gdwarf-4")
  endforeach()
endforeach()

# velmora_windows_archive(<target> <archive names...> [DEFINITIONS <d>...] [LIBS <l>...]): an imported
# target over lib<name>.a of the prefix (or mingw-w64's own tree), with the prefix's headers. Each
# archive is an imported static library that depends on the archives after it and on LIBS, so that a
# link line puts what an archive calls after it even where another target named that library first.
function(velmora_windows_archive target)
  cmake_parse_arguments(A "" "" "DEFINITIONS;LIBS" ${ARGN})
  set(after ${A_LIBS})
  set(names ${A_UNPARSED_ARGUMENTS})
  list(REVERSE names)
  foreach(name IN LISTS names)
    find_library(VELMORA_WINDOWS_ARCHIVE_${name} NAMES lib${name}.a
                 PATHS ${VELMORA_WINDOWS_PREFIX}/lib /usr/${VELMORA_MINGW_TRIPLE}/lib
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT VELMORA_WINDOWS_ARCHIVE_${name})
      message(FATAL_ERROR "lib${name}.a not found in ${VELMORA_WINDOWS_PREFIX} or mingw-w64's tree: run scripts/windows-deps")
    endif()
    set(archive velmora_windows_archive_${name})
    if(NOT TARGET ${archive})
      add_library(${archive} STATIC IMPORTED GLOBAL)
      set_target_properties(${archive} PROPERTIES IMPORTED_LOCATION ${VELMORA_WINDOWS_ARCHIVE_${name}})
      target_link_libraries(${archive} INTERFACE ${after})
    endif()
    set(after ${archive})
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(${target} INTERFACE ${after})
  target_include_directories(${target} SYSTEM INTERFACE ${velmora_windows_include})
  target_compile_definitions(${target} INTERFACE ${A_DEFINITIONS})
endfunction()

# velmora_windows_headers(<target> [DEFINITIONS <d>...]): a header-only library of the prefix.
function(velmora_windows_headers target)
  cmake_parse_arguments(H "" "" "DEFINITIONS" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${velmora_windows_include})
  target_compile_definitions(${target} INTERFACE ${H_DEFINITIONS})
endfunction()

velmora_windows_headers(Boost::headers)
velmora_windows_headers(nlohmann_json::nlohmann_json)
velmora_windows_headers(fmt::fmt-header-only DEFINITIONS FMT_HEADER_ONLY=1)
velmora_windows_headers(fmt::fmt DEFINITIONS FMT_HEADER_ONLY=1)
velmora_windows_headers(CLI11::CLI11)

velmora_windows_archive(OpenSSL::Crypto crypto LIBS ws2_32 crypt32 advapi32 user32 bcrypt)
# libssl with libcrypto after it: a unit that names Crypto before SSL still links libssl's calls.
velmora_windows_archive(OpenSSL::SSL ssl crypto LIBS OpenSSL::Crypto ws2_32 crypt32 advapi32 user32 bcrypt)
velmora_windows_archive(ZLIB::ZLIB z)
velmora_windows_archive(LibLZMA::LibLZMA lzma DEFINITIONS LZMA_API_STATIC)
velmora_windows_archive(BZip2::BZip2 bz2)
velmora_windows_archive(velmora_windows_zstd zstd)
velmora_windows_archive(PkgConfig::NGHTTP2 nghttp2 DEFINITIONS NGHTTP2_STATICLIB)
velmora_windows_archive(PkgConfig::CARES cares DEFINITIONS CARES_STATICLIB LIBS ws2_32 advapi32 iphlpapi)
velmora_windows_archive(PkgConfig::RE2 re2 LIBS Threads::Threads)
velmora_windows_archive(PkgConfig::XXHASH xxhash)
velmora_windows_archive(PkgConfig::LIBARCHIVE archive_static DEFINITIONS LIBARCHIVE_STATIC
                        LIBS velmora_windows_zstd LibLZMA::LibLZMA BZip2::BZip2 ZLIB::ZLIB bcrypt)
velmora_windows_archive(PkgConfig::VTERM vterm)
velmora_windows_archive(CURL::libcurl curl DEFINITIONS CURL_STATICLIB
                        LIBS OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt advapi32)
velmora_windows_archive(pugixml::pugixml pugixml)
velmora_windows_archive(PkgConfig::PCRE2 pcre2-8 DEFINITIONS PCRE2_STATIC)
velmora_windows_archive(mimalloc mimalloc-static LIBS psapi bcrypt advapi32)
velmora_windows_archive(GTest::gtest gtest LIBS Threads::Threads)
velmora_windows_archive(GTest::gtest_main gtest_main LIBS GTest::gtest)
velmora_windows_archive(GTest::gmock gmock LIBS GTest::gtest)
velmora_windows_archive(GTest::gmock_main gmock_main LIBS GTest::gmock)

# The Linux build's names for the same libraries (Dependencies.cmake): one archive each here.
foreach(pair IN ITEMS openssl:OpenSSL::SSL nghttp2:PkgConfig::NGHTTP2 cares:PkgConfig::CARES re2:PkgConfig::RE2
                      xxhash:PkgConfig::XXHASH zlib:ZLIB::ZLIB lzma:LibLZMA::LibLZMA bz2:BZip2::BZip2
                      archive:PkgConfig::LIBARCHIVE)
  # Split at the first colon only: the imported names hold "::".
  string(REGEX REPLACE "^([^:]+):(.*)$" "\\1" name ${pair})
  string(REGEX REPLACE "^([^:]+):(.*)$" "\\2" imported ${pair})
  add_library(velmora_link_${name} INTERFACE)
  target_link_libraries(velmora_link_${name} INTERFACE ${imported})
endforeach()
define_property(TARGET PROPERTY VELMORA_AGENT INITIALIZE_FROM_VARIABLE VELMORA_AGENT
                BRIEF_DOCS "Part of the agent: fmt header-only, no libfmt")
define_property(TARGET PROPERTY VELMORA_STATIC
                BRIEF_DOCS "A program linked statically (every Windows program is)")
add_library(velmora_fmt INTERFACE)
target_link_libraries(velmora_fmt INTERFACE fmt::fmt-header-only)
# The daemon's allocator, mimalloc, as on Linux; a static archive replaces no C allocation function
# on Windows (only its DLL would), so the program's operator new and delete are mimalloc's.
add_library(velmora_allocator INTERFACE)
target_link_libraries(velmora_allocator INTERFACE mimalloc)
target_compile_definitions(velmora_allocator INTERFACE VELMORA_MIMALLOC)
target_sources(velmora_allocator INTERFACE ${PROJECT_SOURCE_DIR}/daemon/entry/allocator_setting.cpp
               ${PROJECT_SOURCE_DIR}/kernel/base/mimalloc_new_delete.cpp)

# spdlog's compiled part, built once (Debian's libspdlog is Linux only): under the Linux build's
# name, so that a module links it as it does there.
add_library(velmora_spdlog STATIC ${PROJECT_SOURCE_DIR}/kernel/base/spdlog_parts.cpp)
target_compile_definitions(velmora_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
target_link_libraries(velmora_spdlog PUBLIC fmt::fmt Threads::Threads)
add_library(spdlog::spdlog ALIAS velmora_spdlog)

# Asio's and Beast's compiled parts, as in the Linux build, over Winsock.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
add_library(velmora_asio STATIC ${PROJECT_SOURCE_DIR}/kernel/base/asio_parts.cpp)
target_compile_definitions(velmora_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(velmora_asio PUBLIC Boost::headers Threads::Threads ws2_32 mswsock bcrypt)
add_library(velmora_asio_ssl STATIC ${PROJECT_SOURCE_DIR}/kernel/base/asio_ssl_parts.cpp)
target_link_libraries(velmora_asio_ssl PUBLIC velmora_asio velmora_link_openssl)
