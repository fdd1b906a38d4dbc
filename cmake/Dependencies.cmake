# Every dependency is a Debian 12 package installed by scripts/setup; the Windows build's are
# cross-built from Debian's sources by scripts/windows-deps (cmake/WindowsDependencies.cmake).
if(WIN32)
  include(WindowsDependencies)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(BZip2 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(CpuFeatures REQUIRED)
find_package(pugixml REQUIRED)
find_package(Protobuf REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FRIBIDI REQUIRED IMPORTED_TARGET fribidi)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# KWallet over the session bus.
find_package(sdbus-c++ REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
# Only the fallback certificate parser of the trusted-root reader.
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

# The daemon's allocator: mimalloc in place of the C library's malloc. The entity database makes and
# frees tens of small nodes per change on the kernel thread, and glibc's arenas spent a quarter of that
# thread's time in their locks and bin sweeps. Programs that measure the daemon's work link it too.
# Sanitizer builds keep the sanitizer's allocator.
add_library(velmora_allocator INTERFACE)
if(NOT SANITIZE)
  find_package(mimalloc 2.0 REQUIRED CONFIG)
  target_link_libraries(velmora_allocator INTERFACE mimalloc)
  target_compile_definitions(velmora_allocator INTERFACE VELMORA_MIMALLOC)
  # Its settings come with it: each program that links it builds them in.
  target_sources(velmora_allocator INTERFACE ${PROJECT_SOURCE_DIR}/daemon/entry/allocator_setting.cpp)
endif()

# The agent's deliverable is one static executable. Targets made under ombrix/ have VELMORA_AGENT on
# (ombrix/CMakeLists.txt sets the variable); the deliverable itself has VELMORA_STATIC on.
define_property(TARGET PROPERTY VELMORA_AGENT INITIALIZE_FROM_VARIABLE VELMORA_AGENT
                BRIEF_DOCS "Part of the agent: fmt header-only, no libfmt")
define_property(TARGET PROPERTY VELMORA_STATIC
                BRIEF_DOCS "A program linked statically: the velmora_link_* targets give it static archives")

# fmt as its consumer needs it: Debian ships no libfmt.a, so the agent's code uses fmt header-only.
add_library(velmora_fmt INTERFACE)
target_link_libraries(velmora_fmt INTERFACE $<IF:$<BOOL:$<TARGET_PROPERTY:VELMORA_AGENT>>,fmt::fmt-header-only,fmt::fmt>)

# Asio and Beast: their compiled parts (event loops, sockets, error categories, the HTTP parser,
# WebSocket's framing and deflate) are built once, in velmora_asio (kernel/base/asio_parts.cpp),
# and their headers only declare them; header-only, every unit that includes them compiled those
# functions again, a sixth of the time of a WebSocket server's unit at -O2. Targets that use Asio's TLS
# link velmora_asio_ssl too. Asio recycles the memory of coroutine frames and handlers per thread, and a
# call the agent serves nests more frames than the default two slots hold. The value sizes a structure
# that the compiled parts and the headers' code share, so every unit of the tree sees the same one:
# test programs link the agent's code beside the daemon's.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
add_library(velmora_asio STATIC ${PROJECT_SOURCE_DIR}/kernel/base/asio_parts.cpp)
target_compile_definitions(velmora_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(velmora_asio PUBLIC Boost::headers Threads::Threads)
add_library(velmora_asio_ssl STATIC ${PROJECT_SOURCE_DIR}/kernel/base/asio_ssl_parts.cpp)
target_link_libraries(velmora_asio_ssl PUBLIC velmora_asio velmora_link_openssl)

# velmora_static_or_shared(<name> SHARED <targets> ARCHIVES <names>): the interface target <name> links
# <targets>, or in a program with VELMORA_STATIC on the archives lib<name>.a, in the order given.
function(velmora_static_or_shared name)
  cmake_parse_arguments(L "" "" "SHARED;ARCHIVES" ${ARGN})
  add_library(${name}_archives INTERFACE)
  foreach(archive IN LISTS L_ARCHIVES)
    find_library(VELMORA_ARCHIVE_${archive} NAMES lib${archive}.a)
    if(NOT VELMORA_ARCHIVE_${archive})
      message(FATAL_ERROR "lib${archive}.a not found: the static agent needs the static archive of its -dev package")
    endif()
    target_link_libraries(${name}_archives INTERFACE ${VELMORA_ARCHIVE_${archive}})
  endforeach()
  add_library(${name}_shared INTERFACE)
  target_link_libraries(${name}_shared INTERFACE ${L_SHARED})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE $<IF:$<BOOL:$<TARGET_PROPERTY:VELMORA_STATIC>>,${name}_archives,${name}_shared>)
  foreach(shared IN LISTS L_SHARED)  # the same headers for either
    target_include_directories(${name}_archives INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name}_archives INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

velmora_static_or_shared(velmora_link_openssl SHARED OpenSSL::SSL OpenSSL::Crypto ARCHIVES ssl crypto)
velmora_static_or_shared(velmora_link_nghttp2 SHARED PkgConfig::NGHTTP2 ARCHIVES nghttp2)
velmora_static_or_shared(velmora_link_cares SHARED PkgConfig::CARES ARCHIVES cares)
velmora_static_or_shared(velmora_link_re2 SHARED PkgConfig::RE2 ARCHIVES re2)
velmora_static_or_shared(velmora_link_xxhash SHARED PkgConfig::XXHASH ARCHIVES xxhash)
velmora_static_or_shared(velmora_link_zlib SHARED ZLIB::ZLIB ARCHIVES z)
velmora_static_or_shared(velmora_link_lzma SHARED LibLZMA::LibLZMA ARCHIVES lzma)
velmora_static_or_shared(velmora_link_bz2 SHARED BZip2::BZip2 ARCHIVES bz2)
# libarchive reads only: the static agent takes the readers it uses and their decompressors (its zip
# reader knows zstd).
velmora_static_or_shared(velmora_link_archive SHARED PkgConfig::LIBARCHIVE ARCHIVES archive nettle zstd lzma bz2 z)
