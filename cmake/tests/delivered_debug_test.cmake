# cmake -DBIN=<folder> -DSOURCE_DIR=<tree> -DNM=<nm> -DADDR2LINE=<addr2line> -DOBJDUMP=<objdump>
#       -DDELIVERED=<file>=<function>,... -P delivered_debug_test.cmake
#
# Each delivered Windows program or DLL in <folder> is stripped, and its debug information, compressed
# in the ".debug" file beside it, still takes a reader (addr2line, as gdb does) from the program, by its
# .gnu_debuglink, to the source line of <function>.

include(${CMAKE_CURRENT_LIST_DIR}/../ScriptRun.cmake)

string(REPLACE "," ";" delivered "${DELIVERED}")
foreach(entry IN LISTS delivered)
  string(REGEX REPLACE "=.*" "" file "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" function "${entry}")
  set(program ${BIN}/${file})
  run(${OBJDUMP} --section-headers ${program}.debug)
  if(out MATCHES "[ \t]\\.debug_")
    message(FATAL_ERROR "${program}.debug has debug sections that are not compressed")
  endif()
  if(NOT out MATCHES "\\.zdebug_line")
    message(FATAL_ERROR "${program}.debug has no line table")
  endif()
  run(${NM} --defined-only ${program}.debug)
  if(NOT out MATCHES "(^|\n)([0-9a-f]+) T ${function}\n")
    message(FATAL_ERROR "${program}.debug has no function ${function}")
  endif()
  set(address 0x${CMAKE_MATCH_2})
  run(${ADDR2LINE} -e ${program} ${address})
  if(NOT out MATCHES "^${SOURCE_DIR}/[^\n]*:[1-9][0-9]*")
    message(FATAL_ERROR "${program} at ${address} (${function}) reads as \"${out}\", not a line of the tree")
  endif()
  message(STATUS "${file}: ${function} at ${out}")
endforeach()
