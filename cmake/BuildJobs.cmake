# Ninja job pools sized by memory, so that a build never runs more compiles (or links) at once than
# the machine's memory holds. The peaks are what scripts/compile-costs measured; raise them when a
# unit grows past them. The pools change no compile or link command, so resizing them (every
# configure reads the memory again) rebuilds nothing.
#
# A few targets hold units far larger than the rest (many coroutine instances, or the headers of every
# area of the local API). Their units collect garbage sooner (below), which brings them to the
# ordinary units' peak; while a heavy peak above the ordinary one remains, they compile in a pool of
# their own at that peak, so that the many ordinary units are not held to it.
# The measured peaks, MiB. They are plain figures rather than cache entries, so that a new figure here
# reaches every build folder; -D<name>=<MiB> on the command line still overrides one for a folder.
macro(velmora_measured_peak name mb)
  if(NOT DEFINED CACHE{${name}})
    set(${name} ${mb})
  endif()
endmacro()
velmora_measured_peak(VELMORA_ORDINARY_PEAK_MB 1550) # outside the heavy targets: 1.37 GiB over the whole tree, a pair of the deployment's tests
velmora_measured_peak(VELMORA_HEAVY_PEAK_MB 1550)    # the heavy targets: 1.31 GiB, the session manager's tests
velmora_measured_peak(VELMORA_LINK_PEAK_MB 1600)
set(VELMORA_MEMORY_RESERVE_MB 1024 CACHE STRING "Memory left to the rest of the machine during a build, MiB")
set(VELMORA_LINK_JOBS_MAX 2 CACHE STRING "Most links run at once")
set(VELMORA_HEAVY_JOBS_MAX 2 CACHE STRING "Most compiles of the heavy targets run at once")
# Test targets with a unit above 1.5 GiB at GCC's own garbage collection, as measured: the tests of the
# remote-development session sockets, session, its manager and restore, and the deployment workflow,
# and the session sockets' test fixture (2.21 GiB at most; each of these units includes the session
# manager's headers). With the sooner collection below they take at most 1.31 GiB (the session
# manager's tests). The session sockets' tests themselves take 1.33 GiB at most as ordinary units, their
# fixture compiled apart. The libraries these tests use (the start-up's service wiring, the session
# sockets, the session, the deployment workflow, the tool agent's client) were heavy too while built
# with full debug information; with line tables only they take 1.31 GiB at most at GCC's own
# collection (daemon/core/startup/wiring.cpp) and compile as ordinary units. The joined tests of the
# local API's remote-development area (two files a unit, each file 1.2 to 1.3 GiB alone) took 1.55 GiB.
set(VELMORA_HEAVY_TARGETS
    endpoints_remdev_full_deployment_test endpoints_remdev_sockets_fixture daemon_remdev_session_test
    daemon_remdev_session_manager_test daemon_remdev_session_restore_test daemon_agentlink_provider_sshd_test
    daemon_agent_steps_test daemon_frontend_attempt_test daemon_endpoints_remdev_tests)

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

function(velmora_clamp var low high)
  if(${var} GREATER high)
    set(${var} ${high} PARENT_SCOPE)
  elseif(${var} LESS low)
    set(${var} ${low} PARENT_SCOPE)
  endif()
endfunction()

# Links first (at least one, at most VELMORA_LINK_JOBS_MAX, and no more than a quarter of the
# budget), then the heavy compiles (at least one, at most VELMORA_HEAVY_JOBS_MAX, no more than a
# third of what the links leave), then as many ordinary compiles as the rest holds, at least one and
# at most one a core. A pool's places are held whether or not its targets have work, and the heavy
# targets' units are few: while their peak is no larger than the ordinary one they take no pool of
# their own (heavy is 0) and compile among the ordinary units, so that no core waits for them.
function(velmora_job_pool_sizes available_mb cores compiles_out heavy_out links_out)
  math(EXPR budget "${available_mb} - ${VELMORA_MEMORY_RESERVE_MB}")
  math(EXPR links "${budget} / (4 * ${VELMORA_LINK_PEAK_MB})")
  velmora_clamp(links 1 ${VELMORA_LINK_JOBS_MAX})
  math(EXPR rest "${budget} - ${links} * ${VELMORA_LINK_PEAK_MB}")
  if(VELMORA_HEAVY_PEAK_MB GREATER VELMORA_ORDINARY_PEAK_MB)
    math(EXPR heavy "${rest} / (3 * ${VELMORA_HEAVY_PEAK_MB})")
    velmora_clamp(heavy 1 ${VELMORA_HEAVY_JOBS_MAX})
  else()
    set(heavy 0)
  endif()
  math(EXPR compiles "(${rest} - ${heavy} * ${VELMORA_HEAVY_PEAK_MB}) / ${VELMORA_ORDINARY_PEAK_MB}")
  velmora_clamp(compiles 1 ${cores})
  set(${compiles_out} ${compiles} PARENT_SCOPE)
  set(${heavy_out} ${heavy} PARENT_SCOPE)
  set(${links_out} ${links} PARENT_SCOPE)
endfunction()

# Declares the pools and makes the ordinary ones the default of every target made after this.
function(velmora_size_job_pools)
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    return()
  endif()
  velmora_available_memory_mb(available)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  velmora_job_pool_sizes(${available} ${cores} compiles heavy links)

  set(pools velmora_compile=${compiles} velmora_link=${links})
  if(heavy GREATER 0)
    list(APPEND pools velmora_compile_heavy=${heavy})
  endif()
  set_property(GLOBAL PROPERTY JOB_POOLS ${pools})
  set(VELMORA_HEAVY_POOL_JOBS ${heavy} PARENT_SCOPE)
  set(CMAKE_JOB_POOL_COMPILE velmora_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_PRECOMPILE_HEADER velmora_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_LINK velmora_link PARENT_SCOPE)
  velmora_gb_text(${available} available_gb)
  velmora_gb_text(${VELMORA_ORDINARY_PEAK_MB} unit_gb)
  velmora_gb_text(${VELMORA_HEAVY_PEAK_MB} heavy_gb)
  if(heavy GREATER 0)
    set(heavy_text "and ${heavy} for the heavy targets (${heavy_gb} GB per unit)")
  else()
    set(heavy_text "the heavy targets among them")
  endif()
  message(STATUS "compile jobs: ${compiles} (${available_gb} GB available, ${unit_gb} GB per unit) "
                 "${heavy_text}, link jobs: ${links}")
endfunction()

# GCC collects its garbage once its heap has grown by this percentage since the last collection; on a
# machine with more than a few GB it waits for the heap to double, so a unit's peak is up to twice what
# it holds. The heavy targets collect once it has grown by two fifths: their peak is at most 1.31 GiB
# (2.21 GiB at GCC's own figure), within the ordinary units' 1.37 GiB. At a fifth it was 1.23 GiB for a
# seventh more compile time than at two fifths. 0 leaves GCC's own figure.
set(VELMORA_HEAVY_GC_EXPAND 40 CACHE STRING "GCC's ggc-min-expand for the units of the heavy targets, percent (0: GCC's own)")

# GCC first collects once its heap reaches 128 MB (an eighth of the memory, at most 128 MB), and
# loading a precompiled header alone takes most of that: most units then spent a tenth of their time
# collecting garbage that a later collection would have found as well. From 512 MB on, the smaller
# units never collect and the larger ones collect as their heap grows, as before. The targets listed
# keep the 128 MB: their units' peaks rose past 1.5 GB with it (the session's messages' test, 1.42 GB
# at 128 MB, 1.51 GB at 512 MB).
set(VELMORA_GC_MIN_HEAP_MB 512 CACHE STRING "GCC's ggc-min-heapsize for the units, MiB (0: GCC's own)")
set(VELMORA_GC_OWN_HEAP_TARGETS daemon_remdev_session_messages_test)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND VELMORA_GC_MIN_HEAP_MB GREATER 0)
  math(EXPR heap_kb "${VELMORA_GC_MIN_HEAP_MB} * 1024")
  string(REPLACE ";" "$<SEMICOLON>" own_heap "${VELMORA_GC_OWN_HEAP_TARGETS}")
  add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<IN_LIST:$<TARGET_PROPERTY:NAME>,${own_heap}>>>:--param=ggc-min-heapsize=${heap_kb}>")
endif()

# Moves the heavy targets that this build has into their pool and gives them the sooner garbage
# collection; called once every module is added.
function(velmora_pool_heavy_targets)
  foreach(target IN LISTS VELMORA_HEAVY_TARGETS)
    if(NOT TARGET ${target})
      continue()
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND VELMORA_HEAVY_GC_EXPAND GREATER 0)
      target_compile_options(${target} PRIVATE "--param=ggc-min-expand=${VELMORA_HEAVY_GC_EXPAND}")
    endif()
    if(CMAKE_GENERATOR MATCHES "Ninja" AND VELMORA_HEAVY_POOL_JOBS GREATER 0)
      set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE velmora_compile_heavy)
    endif()
  endforeach()
endfunction()
