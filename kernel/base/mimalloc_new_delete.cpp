// The Windows daemon's C++ allocations through mimalloc. A static mimalloc replaces no C allocation
// function there (only its DLL would), so the allocator the daemon is tuned for is reached through
// the replaceable operator new and delete, defined once for the program here.
#include <mimalloc-new-delete.h>
