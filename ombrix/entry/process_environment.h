// This process's environment, read from its Windows environment block.
#pragma once

#include <map>
#include <string>

namespace ombrix::entry {

// Names and values as UTF-8 (unpaired surrogates replaced); the "=C:" entries that hold a drive's
// current directory are kept, their name starting with "=".
std::map<std::string, std::string> ProcessEnvironment();

}  // namespace ombrix::entry
