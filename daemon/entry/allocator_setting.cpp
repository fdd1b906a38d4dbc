// The daemon's allocator, set before main: without fast bins, the hundreds of thousands of small
// objects that a restore makes and frees no longer send the allocator into sweeps over its fast bins
// (and their merging) on each larger request. Programs that measure the daemon's work link this too.
#include "kernel/base/allocator_settings.h"

namespace {

const bool kAllocatorSet = quill::util::ApplyAllocatorSettings({.fastBins = false});

}  // namespace
