#pragma once
// The pages a process maps from its program files: its executable's and libraries' code and read-only
// data. Many are touched once, by start-up or by a burst of work, and then stay mapped (and counted as
// the process's resident memory) for as long as it runs.

#include <cstddef>

namespace app::os {

// Unmaps the pages of the program files' read-only segments that the process has never written: they
// stay in the page cache, and what runs next maps them back from there. The pages it has written
// (relocated pointers, variables) are kept. The resident bytes the process gave back; zero where the
// system offers no such call.
std::size_t releaseUnwrittenProgramPages();

}  // namespace app::os
