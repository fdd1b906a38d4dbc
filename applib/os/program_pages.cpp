#include "applib/os/program_pages.h"

#if defined(__linux__)
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#endif

namespace app::os {

#if defined(__linux__)

namespace {

struct Range {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool overlaps(const Range& other) const { return start < other.end && other.start < end; }
};

// The mappings holding pages the process has written (copies made on a write, anonymous memory):
// dropping such a page of a private file mapping would lose what was written.
std::vector<Range> writtenMappings() {
  std::vector<Range> written;
  std::ifstream smaps("/proc/self/smaps");
  Range current;
  for (std::string line; std::getline(smaps, line);) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && line.find_first_not_of("0123456789abcdef") == dash) {
      char* rest = nullptr;
      current.start = std::strtoull(line.c_str(), &rest, 16);
      current.end = std::strtoull(rest + 1, nullptr, 16);
    } else if (line.starts_with("Anonymous:") && std::strtoull(line.c_str() + 10, nullptr, 10) > 0) {
      written.push_back(current);
    }
  }
  return written;
}

struct Release {
  std::vector<Range> written;
  std::uintptr_t page = 0;
};

// Whether the loader writes into the object's code when it relocates it (text relocations).
bool relocatesItsCode(const dl_phdr_info& object) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    if (object.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    for (auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + object.dlpi_phdr[i].p_vaddr); entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0)) return true;
    }
  }
  return false;
}

// The object's segments that are neither writable nor made read-only after relocation.
void releaseObject(const dl_phdr_info& object, Release& release) {
  if (relocatesItsCode(object)) return;
  const auto page = release.page;
  Range relro;
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const auto& header = object.dlpi_phdr[i];
    if (header.p_type != PT_GNU_RELRO) continue;
    relro.start = (object.dlpi_addr + header.p_vaddr) & ~(page - 1);
    relro.end = (object.dlpi_addr + header.p_vaddr + header.p_memsz + page - 1) & ~(page - 1);
  }
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const auto& header = object.dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
    Range segment{(object.dlpi_addr + header.p_vaddr + page - 1) & ~(page - 1),
                  (object.dlpi_addr + header.p_vaddr + header.p_filesz) & ~(page - 1)};
    if (segment.start >= segment.end || segment.overlaps(relro)) continue;
    if (std::any_of(release.written.begin(), release.written.end(), [&](const Range& r) { return r.overlaps(segment); })) continue;
    ::madvise(reinterpret_cast<void*>(segment.start), segment.end - segment.start, MADV_DONTNEED);
  }
}

// The process's resident pages.
long residentPages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

}  // namespace

std::size_t releaseUnwrittenProgramPages() {
  const long before = residentPages();
  Release release{writtenMappings(), static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE))};
  // The loader keeps its list of objects locked while this runs: no object is unmapped meanwhile.
  ::dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        const std::string_view name(object->dlpi_name ? object->dlpi_name : "");
        if (name.find("linux-vdso") == std::string_view::npos && name.find("linux-gate") == std::string_view::npos) {
          releaseObject(*object, *static_cast<Release*>(data));
        }
        return 0;
      },
      &release);
  const long after = residentPages();
  return before > after ? static_cast<std::size_t>(before - after) * release.page : 0;
}

#else

std::size_t releaseUnwrittenProgramPages() { return 0; }

#endif

}  // namespace app::os
