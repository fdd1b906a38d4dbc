#include <algorithm>

#include "kernel/base/native_text.h"
#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tunnels/unix_sockets.h"

namespace ombrix::service::tunnels {

namespace {

std::string Quoted(const std::string& path) { return logging::DebugQuote(path); }

}  // namespace

std::string PlaceText(const UnixSocketPlace& place) {
  if (auto* fixed = std::get_if<FixedPath>(&place)) return "Fixed(" + Quoted(fixed->path) + ")";
  const auto& temporary = std::get<TemporaryPath>(place);
  std::string directory = temporary.directory ? "Some(" + Quoted(*temporary.directory) + ")" : "None";
  return "MkTemp { directory: " + directory + ", prefix: " + logging::DebugQuote(temporary.prefix) +
         ", suffix: " + logging::DebugQuote(temporary.suffix) + " }";
}

std::string ResolveSocketPath(const UnixSocketPlace& place) {
  if (auto* fixed = std::get_if<FixedPath>(&place)) return fixed->path;
  const auto& temporary = std::get<TemporaryPath>(place);
  std::string directory;
  if (temporary.directory) {
    directory = *temporary.directory;
  } else if (auto tmpdir = quill::util::EnvironmentVariable("TMPDIR")) {
    directory = *tmpdir;
  } else {
    directory = "/tmp";
  }
  std::string name = temporary.prefix + lifecycle::RandomText(8) + temporary.suffix;
  if (!name.empty() && name.front() == '/') return name;
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string PathKey(const std::string& path) {
  if (path.empty() || path.front() == '\0') return path;
  const bool absolute = path.front() == '/';
  std::string key = absolute ? "/" : "";
  std::size_t start = 0;
  for (bool first = true; start <= path.size(); first = false) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string component = path.substr(start, end - start);
    start = end + 1;
    // A leading "." of a relative path stays; every other one, like an empty component, is dropped.
    if (component.empty() || (component == "." && !(first && !absolute))) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += component;
  }
  return key;
}

}  // namespace ombrix::service::tunnels
