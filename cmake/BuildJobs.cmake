# Ninja job pools sized by memory, so that a build never runs more compiles (or links) at once than
# the machine's memory holds. The peaks are what scripts/compile-costs measured for the largest
# compile and link of the tree; raise them when a unit grows past them. The pools change no compile
# or link command, so resizing them (every configure reads the memory again) rebuilds nothing.
set(VELMORA_COMPILE_PEAK_MB 2000 CACHE STRING "Peak resident memory of the largest compile, MiB")
set(VELMORA_LINK_PEAK_MB 1600 CACHE STRING "Peak resident memory of the largest link, MiB")
set(VELMORA_MEMORY_RESERVE_MB 1024 CACHE STRING "Memory left to the rest of the machine during a build, MiB")
set(VELMORA_LINK_JOBS_MAX 2 CACHE STRING "Most links run at once")

# The memory the kernel says a new process can take without swapping (MemAvailable), in MiB: free
# memory alone misses the page cache a build can reclaim, and the total misses what is already in use.
function(velmora_available_memory_mb out)
  set(mb "")
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo line REGEX "^MemAvailable:")
    if(line MATCHES "^MemAvailable:[ \t]+([0-9]+) kB")
      math(EXPR mb "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  if(mb STREQUAL "")
    cmake_host_system_information(RESULT mb QUERY AVAILABLE_PHYSICAL_MEMORY)
  endif()
  set(${out} ${mb} PARENT_SCOPE)
endfunction()

# Tenths of a GiB as "N.N", for the configure message.
function(velmora_gb_text mb out)
  math(EXPR tenths "(${mb} * 10 + 512) / 1024")
  math(EXPR whole "${tenths} / 10")
  math(EXPR fraction "${tenths} % 10")
  set(${out} "${whole}.${fraction}" PARENT_SCOPE)
endfunction()

# Links first (at least one, at most VELMORA_LINK_JOBS_MAX, and no more than a quarter of the
# budget), then as many compiles as the rest of the memory holds at the largest compile's peak, at
# least one and at most one a core.
function(velmora_job_pool_sizes available_mb cores compiles_out links_out)
  math(EXPR budget "${available_mb} - ${VELMORA_MEMORY_RESERVE_MB}")
  math(EXPR links "${budget} / (4 * ${VELMORA_LINK_PEAK_MB})")
  if(links GREATER VELMORA_LINK_JOBS_MAX)
    set(links ${VELMORA_LINK_JOBS_MAX})
  elseif(links LESS 1)
    set(links 1)
  endif()
  math(EXPR compiles "(${budget} - ${links} * ${VELMORA_LINK_PEAK_MB}) / ${VELMORA_COMPILE_PEAK_MB}")
  if(compiles GREATER cores)
    set(compiles ${cores})
  elseif(compiles LESS 1)
    set(compiles 1)
  endif()
  set(${compiles_out} ${compiles} PARENT_SCOPE)
  set(${links_out} ${links} PARENT_SCOPE)
endfunction()

function(velmora_size_job_pools)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    return()
  endif()
  velmora_available_memory_mb(available)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  velmora_job_pool_sizes(${available} ${cores} compiles links)

  set_property(GLOBAL PROPERTY JOB_POOLS velmora_compile=${compiles} velmora_link=${links})
  set(CMAKE_JOB_POOL_COMPILE velmora_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_PRECOMPILE_HEADER velmora_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_LINK velmora_link PARENT_SCOPE)
  velmora_gb_text(${available} available_gb)
  velmora_gb_text(${VELMORA_COMPILE_PEAK_MB} unit_gb)
  message(STATUS "compile jobs: ${compiles} (${available_gb} GB available, ${unit_gb} GB per unit), "
                 "link jobs: ${links}")
endfunction()
