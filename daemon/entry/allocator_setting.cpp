// The daemon's allocator settings, in every program linked with the daemon's allocator (velmorad and
// the programs that measure its work).
//
// Freed memory stays with the allocator for half a second: a start-up restore frees the snapshot it
// read (and the copies of its values) within a few hundred milliseconds of filling the indexes, and
// with the allocator's own 25 ms that memory went back to the system and faulted in again page by page.
#include "kernel/base/allocator_settings.h"

namespace {

const bool kAllocatorSet = quill::util::ApplyAllocatorSettings({.freedKeptMs = 500});

}  // namespace
