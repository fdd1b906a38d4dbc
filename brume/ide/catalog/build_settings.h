#pragma once
// What the shipped library and the test build of it differ in: the embedded master key (none unless
// the build names a key file) and, in the test build only, a download time limit a test may shorten.

#include <chrono>
#include <string_view>

namespace brume::catalog {

// The armoured master key chosen at build time (BRUME_IDE_MASTER_KEY_FILE); empty when none was.
std::string_view embedded_master_key_text();
// How long the runtime connection has to answer a registry download.
std::chrono::nanoseconds download_time_limit();

}  // namespace brume::catalog
