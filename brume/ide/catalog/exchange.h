#pragma once
// The catalogue's exchanges with the IDE: the refresh request, the download answer and its outcome,
// and the checks of the paths that open a catalogue.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "brume/ide/catalog/cache.h"
#include "brume/ide/catalog/inputs.h"
#include "brume/ide/catalog/view.h"

namespace brume::catalog {

struct RefreshRequest {
  RefreshTrigger trigger = RefreshTrigger::Other;
  bool clear_cache = false;
};

// Each throws json::Fault with the reader's text.
RefreshTrigger read_refresh_trigger(const json::Value& v);
RefreshRequest read_refresh_request(const json::Value& v);
std::string read_download_data(const json::Value& result);  // the `data` of a `Download`

json::Value download_request_params(const std::string& uri, RefreshTrigger trigger);

// What the IDE's answer to a download made of the registry.
struct FetchOutcome {
  bool failed = false;
  RefreshFailure kind = RefreshFailure::Other;
  std::shared_ptr<const RegistryDocument> registry;  // fresh, or the cache's fallback
  std::vector<std::string> log_lines;
};

// The answer: a result value, an error object, or none when the connection closed first. `master`
// is the embedded key, or the text of its failure.
struct DownloadAnswer {
  enum class Kind { Result, Error, Closed } kind = Kind::Closed;
  json::Value payload;
};
FetchOutcome download_outcome(const DownloadAnswer& answer, RegistryFormat format,
                              const std::variant<pgp::PublicKey, std::string>& master,
                              const std::optional<std::string>& fallback_cache_dir, const RegistrySource& source);

// The end of every fetch. A failure logs "The ACP registry fetch failed: <failure>" and, when
// `fallback_cache_dir` is given, carries the cache's registry of `source` (or logs why it has none);
// a success logs the agents that were dropped.
FetchOutcome fetch_failed(const std::string& failure, RefreshFailure kind,
                          const std::optional<std::string>& fallback_cache_dir, const RegistrySource& source);
FetchOutcome fetch_succeeded(DecodedRegistry decoded);
// The fetch of a source that is not downloaded through the IDE: a local file, an inline document, or
// a source with nothing to fetch (a remote one without a runtime connection among them).
FetchOutcome direct_fetch(const RegistrySource& source, const std::optional<std::string>& fallback_cache_dir);
// The runtime connection did not answer within `limit`.
FetchOutcome download_timed_out(std::chrono::nanoseconds limit, const std::optional<std::string>& fallback_cache_dir,
                                const RegistrySource& source);

// "600s", "1.5s", "250ms", "3µs", "7ns": whole units without trailing zeros, the largest unit that
// is not above the duration.
std::string duration_text(std::chrono::nanoseconds d);

// Lexical normalisation of an absolute path by the platform's rule; none when it is not absolute.
std::optional<std::string> normalize_absolute_path(const std::string& path);
// The Windows rule: a drive, UNC, device or verbatim prefix, kept as written, then one backslash
// between the remaining components; "C:x" and "\\x" are not absolute.
std::optional<std::string> normalize_windows_absolute_path(const std::string& path);
// What two normalised paths are compared by: on Windows the drive letter in either case.
std::string open_path_key(const std::string& normalized);
// The paths in the order installedFile, cacheDir, acpJson, overlayFile, normalised; the first that
// is not absolute gives "<field> <path> is not absolute".
std::variant<Paths, std::string> check_open_paths(const Paths& paths);

}  // namespace brume::catalog
