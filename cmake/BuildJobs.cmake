# Ninja job pools sized by memory, so that a build never runs more compiles (or links) at once than
# the machine's memory holds. The peaks are what scripts/compile-costs measured for the largest
# compile and link of the tree; raise them when a unit grows past them.
set(VELMORA_COMPILE_PEAK_MB 2000 CACHE STRING "Peak resident memory of the largest compile, MiB")
set(VELMORA_LINK_PEAK_MB 1600 CACHE STRING "Peak resident memory of the largest link, MiB")
set(VELMORA_MEMORY_RESERVE_MB 1024 CACHE STRING "Memory left to the rest of the machine during a build, MiB")
set(VELMORA_LINK_JOBS_MAX 2 CACHE STRING "Most links run at once")

function(velmora_size_job_pools)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    return()
  endif()
  cmake_host_system_information(RESULT available QUERY AVAILABLE_PHYSICAL_MEMORY)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR budget "${available} - ${VELMORA_MEMORY_RESERVE_MB}")

  # Links first (at least one), then as many compiles as the rest of the memory holds, at most one a core.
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

  set_property(GLOBAL PROPERTY JOB_POOLS velmora_compile=${compiles} velmora_link=${links})
  set(CMAKE_JOB_POOL_COMPILE velmora_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_LINK velmora_link PARENT_SCOPE)
  message(STATUS "Build jobs: ${compiles} compiles and ${links} links at once "
                 "(${available} MiB available, ${cores} cores; largest compile ${VELMORA_COMPILE_PEAK_MB} MiB, "
                 "largest link ${VELMORA_LINK_PEAK_MB} MiB)")
endfunction()
