# Makes the deliverable from the linked program: cmake -DPROGRAM=<linked> -DDELIVERABLE=<path>
# -DOBJCOPY=<objcopy> (-DREADELF=<readelf> [-DSTATIC=ON] | -DOBJDUMP=<objdump> -DZDEBUG_SIZES=<program>)
# -P deliverable.cmake
#
# The deliverable has no debug sections and no symbol table; both go to "<deliverable>.debug", which its
# .gnu_debuglink names (gdb, addr2line and Wine's DbgHelp find it there). The debug sections are
# zlib-compressed there, as the Linux linker writes them: a PE file's are otherwise several times an
# ELF file's, since nothing merges their strings ("--compress-debug-sections" with no format is the one
# form objcopy accepts for PE; it writes the ".zdebug_" sections those readers inflate, which
# zdebug_sizes then makes say their own length, as Wine's DbgHelp needs). With STATIC the deliverable
# must be one self-contained executable: no program interpreter and no NEEDED shared library. With
# OBJDUMP it is a Windows program, which may import only DLLs of Windows itself.

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ScriptRun.cmake)

set(debug_file ${DELIVERABLE}.debug)
set(staged ${DELIVERABLE}.staged)
run(${OBJCOPY} --only-keep-debug --compress-debug-sections ${PROGRAM} ${debug_file})
if(OBJDUMP)
  if(NOT EXISTS "${ZDEBUG_SIZES}")
    message(FATAL_ERROR "No zdebug_sizes at \"${ZDEBUG_SIZES}\": the host build makes it (scripts/setup builds that first)")
  endif()
  run(${ZDEBUG_SIZES} ${debug_file})
endif()
run(${OBJCOPY} --strip-all --add-gnu-debuglink=${debug_file} ${PROGRAM} ${staged})

if(OBJDUMP)
  run(${OBJDUMP} --section-headers ${staged})
  if(out MATCHES "\\.debug_")
    message(FATAL_ERROR "${staged} still has debug sections")
  endif()
  run(${OBJDUMP} -p ${staged})
  string(REGEX MATCHALL "DLL Name: [^\n]*" imports "${out}")
  set(system_dlls advapi32 bcrypt comdlg32 crypt32 dbghelp gdi32 iphlpapi kernel32 msvcrt mswsock ntdll ole32 oleaut32 secur32 shell32 user32
      userenv ws2_32)
  foreach(import IN LISTS imports)
    string(REGEX REPLACE "DLL Name: ([^ \r]*).*" "\\1" dll "${import}")
    string(TOLOWER "${dll}" dll)
    string(REGEX REPLACE "\\.dll$" "" base "${dll}")
    list(FIND system_dlls "${base}" known)
    if(known EQUAL -1 AND NOT base MATCHES "^api-ms-win-")
      message(FATAL_ERROR "${staged} imports ${dll}, which is not a DLL of Windows")
    endif()
  endforeach()
  file(RENAME ${staged} ${DELIVERABLE})
  return()
endif()
run(${READELF} --wide --section-headers ${staged})
if(out MATCHES "\\.debug_")
  message(FATAL_ERROR "${staged} still has debug sections")
endif()
if(STATIC)
  run(${READELF} --wide --program-headers ${staged})
  if(out MATCHES "INTERP")
    message(FATAL_ERROR "${staged} names a program interpreter: it is not a static executable")
  endif()
  run(${READELF} --wide --dynamic ${staged})
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${out}")
  if(needed)
    message(FATAL_ERROR "${staged} needs shared libraries: ${needed}")
  endif()
endif()
file(RENAME ${staged} ${DELIVERABLE})
