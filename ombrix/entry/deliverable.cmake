# Makes the deliverable from the linked program: cmake -DPROGRAM=<linked> -DDELIVERABLE=<path>
# -DOBJCOPY=<objcopy> (-DREADELF=<readelf> [-DSTATIC=ON] | -DOBJDUMP=<objdump>) -P deliverable.cmake
#
# The deliverable has no debug sections and no symbol table; both go to "<deliverable>.debug", which its
# .gnu_debuglink names (gdb and addr2line find it there). With STATIC the deliverable must be one
# self-contained executable: no program interpreter and no NEEDED shared library. With OBJDUMP it is a
# Windows program, which may import only DLLs of Windows itself.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}): ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(debug_file ${DELIVERABLE}.debug)
set(staged ${DELIVERABLE}.staged)
run(${OBJCOPY} --only-keep-debug ${PROGRAM} ${debug_file})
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
