# Run as `cmake -P`: the job pools' sizes for machines from a small laptop to a large server, the
# memory reading, and the message's figures.
include(${CMAKE_CURRENT_LIST_DIR}/../BuildJobs.cmake)

set(failures 0)
function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(SEND_ERROR "${what}: got ${actual}, expected ${expected}")
  endif()
endfunction()

# available MiB | cores | ordinary compile MiB | heavy compile MiB | link MiB | compiles | heavy | links
set(cases
  "20480|15|1500|2000|1600|8|2|2"   # this project's 15-core, 23 GB machine
  "15360|8|1500|2000|1600|6|1|2"    # an 8-core, 16 GB machine with a desktop running
  "15360|8|1500|2500|1600|5|1|2"    # the same with a heavier heavy unit
  "65536|8|1500|2000|1600|8|2|2"    # more memory than cores: one ordinary compile a core
  "6144|8|1500|2000|1600|1|1|1"     # 6 GB: one of each
  "2048|4|1500|2000|1600|1|1|1"     # less than one compile's peak: still one of each
  "512|4|1500|2000|1600|1|1|1"      # less than the reserve
  "15360|8|1200|1500|1600|6|2|2"    # the same 16 GB machine once every unit is smaller
  "20480|15|1550|2200|1600|7|2|2"   # the measured figures of today on this machine
  "15360|8|1550|2200|1600|5|1|2"    # and on the 16 GB one
  "15360|8|1550|1550|1600|7|0|2"    # heavy units at the ordinary peak: no pool of their own
  "20480|15|1550|1550|1600|10|0|2"  # the same on this project's machine
  "65536|8|1550|1500|1600|8|0|2"    # heavy units smaller still, memory to spare: one compile a core
  "2048|4|1550|1550|1600|1|0|1")    # and on too little memory: one compile and one link
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 available)
  list(GET fields 1 cores)
  list(GET fields 2 VELMORA_ORDINARY_PEAK_MB)
  list(GET fields 3 VELMORA_HEAVY_PEAK_MB)
  list(GET fields 4 VELMORA_LINK_PEAK_MB)
  list(GET fields 5 want_compiles)
  list(GET fields 6 want_heavy)
  list(GET fields 7 want_links)
  velmora_job_pool_sizes(${available} ${cores} compiles heavy links)
  expect("compiles for ${case}" ${compiles} ${want_compiles})
  expect("heavy compiles for ${case}" ${heavy} ${want_heavy})
  expect("links for ${case}" ${links} ${want_links})
  # Whatever the sizes, the pools hold no more than the memory, unless one of each is all there is.
  math(EXPR held "${compiles} * ${VELMORA_ORDINARY_PEAK_MB} + ${heavy} * ${VELMORA_HEAVY_PEAK_MB}
                  + ${links} * ${VELMORA_LINK_PEAK_MB} + ${VELMORA_MEMORY_RESERVE_MB}")
  if(held GREATER available AND (compiles GREATER 1 OR heavy GREATER 1 OR links GREATER 1))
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
