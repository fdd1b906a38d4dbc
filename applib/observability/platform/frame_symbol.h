#pragma once
// What the system can tell about one captured frame: its function's name and, when known, its source
// file and line. POSIX reads the loader's and the debug information through the stack-trace library;
// Windows asks DbgHelp, since the library resolves no names for a MinGW program.

#include <boost/stacktrace/frame.hpp>

#include <cstddef>
#include <string>

namespace app::observability::platform {

struct FrameSymbol {
  std::string functionName;  // demangled; empty when unknown
  std::string sourceFile;    // empty when unknown
  std::size_t sourceLine = 0;
};

FrameSymbol frameSymbol(const boost::stacktrace::frame& frame);

}  // namespace app::observability::platform
