# Makes the deliverable from the linked program: cmake -DPROGRAM=<linked> -DDELIVERABLE=<path>
# -DOBJCOPY=<objcopy> -DREADELF=<readelf> [-DSTATIC=ON] -P deliverable.cmake
#
# The deliverable has no debug sections and no symbol table; both go to "<deliverable>.debug", which its
# .gnu_debuglink names (gdb and addr2line find it there). With STATIC the deliverable must be one
# self-contained executable: no program interpreter and no NEEDED shared library.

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
