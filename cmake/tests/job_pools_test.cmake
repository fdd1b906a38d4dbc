# Run as `cmake -P`: the job pools' sizes for machines from a small laptop to a large server, the
# memory reading, and the message's figures.
include(${CMAKE_CURRENT_LIST_DIR}/../BuildJobs.cmake)

set(failures 0)
function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(SEND_ERROR "${what}: got ${actual}, expected ${expected}")
  endif()
endfunction()

# available MiB | cores | largest compile MiB | largest link MiB | compiles | links
set(cases
  "20480|15|2000|1600|8|2"    # this project's 15-core, 23 GB machine
  "15360|8|2000|1600|5|2"     # an 8-core, 16 GB machine with a desktop running
  "65536|8|2000|1600|8|2"     # more memory than cores: one compile a core
  "6144|8|2000|1600|1|1"      # 6 GB: one link, and one compile beside it
  "2048|4|2000|1600|1|1"      # less than one compile's peak: still one of each
  "512|4|2000|1600|1|1"       # less than the reserve
  "15360|8|1500|1600|7|2")    # the same 16 GB machine once the largest unit is 1.5 GB
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 available)
  list(GET fields 1 cores)
  list(GET fields 2 VELMORA_COMPILE_PEAK_MB)
  list(GET fields 3 VELMORA_LINK_PEAK_MB)
  list(GET fields 4 want_compiles)
  list(GET fields 5 want_links)
  velmora_job_pool_sizes(${available} ${cores} compiles links)
  expect("compiles for ${case}" ${compiles} ${want_compiles})
  expect("links for ${case}" ${links} ${want_links})
  # Whatever the sizes, the pools hold no more than the memory, unless one of each is all there is.
  math(EXPR held "${compiles} * ${VELMORA_COMPILE_PEAK_MB} + ${links} * ${VELMORA_LINK_PEAK_MB} + ${VELMORA_MEMORY_RESERVE_MB}")
  if(held GREATER available AND (compiles GREATER 1 OR links GREATER 1))
    message(SEND_ERROR "pools for ${case} hold ${held} MiB of ${available}")
  endif()
endforeach()

velmora_available_memory_mb(available)
cmake_host_system_information(RESULT total QUERY TOTAL_PHYSICAL_MEMORY)
if(NOT available GREATER 0 OR available GREATER total)
  message(SEND_ERROR "available memory ${available} MiB is not within the machine's ${total} MiB")
endif()

velmora_gb_text(2000 text)
expect("2000 MiB as GB" ${text} "2.0")
velmora_gb_text(20453 text)
expect("20453 MiB as GB" ${text} "20.0")
velmora_gb_text(1536 text)
expect("1536 MiB as GB" ${text} "1.5")
