/*
 * Reads the IDE's refresh requests and download answers from JSON, and turns a fetch from any kind
 * of source into a FetchOutcome. A download passes through JSON decoding, strict base64 and the
 * registry handler before fetch_succeeded wraps the document. Failures on the way end in
 * fetch_failed, which can attach the cached registry while still marking the outcome as failed.
 * The last part normalises the paths that open a catalogue by text alone, without touching the
 * file system.
 */
#include "brume/ide/catalog/exchange.h"

#include <algorithm>
#include <vector>

#include "brume/ide/catalog/error.h"
#include "brume/ide/core/file_read.h"
#include "brume/ide/json/reader.h"

namespace brume::catalog {
namespace {

using json::Fault;
using json::Value;

// A unit variant: a string naming it, or a one-member object whose value is null.
size_t read_unit_variant(const Value& v, const std::vector<std::string_view>& names, const std::string& expected) {
  // The result is the position in names, and read_refresh_trigger casts it to an enum, so the
  // order of the list is part of the contract.
  auto index_of = [&](const std::string& name) -> size_t {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    throw Fault("unknown variant `" + name + "`, expected " + expected);
  };
  if (v.is_string()) return index_of(v.as_string());
  if (!v.is_object()) json::fail_invalid_type(v, "string or map");
  if (v.as_object().size() != 1) throw Fault("invalid value: map, expected map with a single key");
  // The size check above guarantees that begin() has a member. The name is resolved before the
  // member is checked, so an unknown name with a non-null value is reported as an unknown variant.
  const auto& [name, member] = *v.as_object().begin();
  const size_t index = index_of(name);
  if (!member.is_null()) json::fail_invalid_type(member, "unit");
  return index;
}

}  // namespace

RefreshTrigger read_refresh_trigger(const Value& v) {
  // The index is cast straight to RefreshTrigger, so this list must keep the order of its
  // enumerators: "forced" gives 2.
  return static_cast<RefreshTrigger>(read_unit_variant(
      v, {"startup", "management", "forced", "scheduled", "other"}, "one of `startup`, `management`, `forced`, `scheduled`, `other`"));
}

RefreshRequest read_refresh_request(const Value& v) {
  RefreshRequest r;
  json::read_record(v, "struct RefreshRequest",
                    {{"trigger", true, [&](const Value& x) { r.trigger = read_refresh_trigger(x); }},
                     {"clearCache", false, [&](const Value& x) {
                        // When the member is absent, clear_cache keeps its default of false.
                        if (!x.is_bool()) json::fail_invalid_type(x, "a boolean");
                        r.clear_cache = x.as_bool();
                      }}});
  return r;
}

std::string read_download_data(const Value& result) {
  std::string data;
  // Checked before read_record so that an overlong array gets this wording: three elements give
  // "invalid length 3, expected fewer elements in array".
  if (result.is_array() && result.as_array().size() > 2)
    throw Fault("invalid length " + std::to_string(result.as_array().size()) + ", expected fewer elements in array");
  // The encoding is read only to reject names other than base64, and its index is dropped;
  // download_outcome then decodes the data as base64 without looking at it again.
  json::read_record(result, "struct Download",
                    {{"data", true, [&](const Value& x) { data = std::string(json::read_string_member(x)); }},
                     {"encoding", true, [&](const Value& x) { read_unit_variant(x, {"base64"}, "`base64`"); }}});
  return data;
}

Value download_request_params(const std::string& uri, RefreshTrigger trigger) {
  return json::object({{"uri", uri}, {"trigger", trigger_name(trigger)}});
}

FetchOutcome fetch_failed(const std::string& failure, RefreshFailure kind, const std::optional<std::string>& fallback_cache_dir,
                          const RegistrySource& source) {
  FetchOutcome out;
  out.failed = true;
  out.kind = kind;
  out.log_lines.push_back("The ACP registry fetch failed: " + failure);
  // Without a cache directory the outcome has a null registry and just the one log line.
  if (!fallback_cache_dir) return out;
  try {
    // An empty result leaves the registry null and adds no second log line. When an entry is
    // found, failed and kind stay set, so a caller must look at the registry as well as at failed.
    if (auto cached = read_cache_entry(*fallback_cache_dir, source)) {
      out.registry = std::make_shared<const RegistryDocument>(std::move(*cached));
    }
  } catch (const CatalogError& e) {
    // A cache error is logged and not thrown, so the outcome keeps the kind of the fetch failure
    // that came first.
    out.log_lines.push_back("The ACP registry cache cannot be read: " + e.text());
  }
  return out;
}

FetchOutcome fetch_succeeded(DecodedRegistry decoded) {
  FetchOutcome out;
  // Dropped agents do not make the fetch fail; they give one log line with the ids joined by
  // commas, such as "a, b".
  if (!decoded.removed_ids.empty()) {
    std::string ids;
    for (const auto& id : decoded.removed_ids) ids += (ids.empty() ? "" : ", ") + id;
    out.log_lines.push_back("Removed ACP registry agents without a supported distribution method: " + ids);
  }
  out.registry = std::make_shared<const RegistryDocument>(std::move(decoded.document));
  return out;
}

FetchOutcome direct_fetch(const RegistrySource& source, const std::optional<std::string>& fallback_cache_dir) {
  auto fail = [&](const std::string& text, RefreshFailure kind) { return fetch_failed(text, kind, fallback_cache_dir, source); };
  std::string text;
  if (const auto* local = std::get_if<LocalSource>(&source)) {
    core::FileRead file = core::read_regular_file(local->path);
    // A missing file is reported as Other, while one that exists but cannot be read is
    // InvalidPayload, so missing has to be tested on its own.
    if (file.missing) return fail("the local registry " + local->path + " does not exist", RefreshFailure::Other);
    if (file.error) {
      return fail("cannot read the local registry " + local->path + ": " + file.error->text, RefreshFailure::InvalidPayload);
    }
    text = std::move(file.bytes);
  } else if (const auto* inline_source = std::get_if<InlineSource>(&source)) {
    text = inline_source->json;
  } else if (std::holds_alternative<RemoteSource>(source)) {
    // A remote source is not downloaded here; it fails at once, which still lets fetch_failed
    // supply the cached registry.
    return fail("no runtime connection downloads the registry", RefreshFailure::Other);
  } else {
    return fail("the source has no registry", RefreshFailure::Other);
  }
  // Local and inline text meet here, and a document that does not decode takes the same fallback
  // as an unreadable file.
  try {
    return fetch_succeeded(decode_registry(text));
  } catch (const CatalogError& e) {
    return fail(e.text(), RefreshFailure::InvalidPayload);
  }
}

FetchOutcome download_timed_out(std::chrono::nanoseconds limit, const std::optional<std::string>& fallback_cache_dir,
                                const RegistrySource& source) {
  return fetch_failed("the runtime connection did not answer the download in " + duration_text(limit),
                      RefreshFailure::Timeout, fallback_cache_dir, source);
}

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints as "0ns".
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  struct Unit {
    uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}};
  for (const Unit& unit : kUnits) {
    // The units run from large to small, so the first one that fits is the largest; reordering the
    // table would change the result.
    if (ns < unit.size) continue;
    std::string fraction = std::to_string(ns % unit.size);
    // The remainder needs its leading zeros back before the trailing ones are cut. For 1050000000
    // ns it is 50000000, padded to 050000000 and trimmed to 05, giving "1.05s"; unpadded it would
    // read "1.5s". The remainder is below unit.size, so it never has more than unit.digits digits
    // and the subtraction cannot wrap.
    fraction.insert(0, static_cast<size_t>(unit.digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return std::to_string(ns / unit.size) + (fraction.empty() ? "" : "." + fraction) + unit.name;
  }
  // Reached below 1000 ns, zero included.
  return std::to_string(ns) + "ns";
}

FetchOutcome download_outcome(const DownloadAnswer& answer, RegistryFormat format,
                              const std::variant<pgp::PublicKey, std::string>& master,
                              const std::optional<std::string>& fallback_cache_dir, const RegistrySource& source) {
  auto fail = [&](const std::string& text, RefreshFailure kind) { return fetch_failed(text, kind, fallback_cache_dir, source); };
  // A closed connection is handled first because its payload carries no answer to read.
  if (answer.kind == DownloadAnswer::Kind::Closed) return fail("the connection of the download closed", RefreshFailure::Other);
  std::string data;
  if (answer.kind == DownloadAnswer::Kind::Result) {
    try {
      data = read_download_data(answer.payload);
    } catch (const Fault& f) {
      return fail("the download failed: the result of x-brume-ide/acpRegistryDownload does not decode: " + f.text(), RefreshFailure::Other);
    }
  } else {
    const Value* message = answer.payload.find("message");
    const Value* extra = answer.payload.find("data");
    const Value* reason = extra ? extra->find("reason") : nullptr;
    // Only the string "network" under data.reason selects Network; a missing or different reason
    // gives Other.
    const bool network = reason && reason->is_string() && reason->as_string() == "network";
    return fail("the download failed: " + (message && message->is_string() ? message->as_string() : std::string()),
                network ? RefreshFailure::Network : RefreshFailure::Other);
  }
  // Tested after the answer itself, so a failed download is reported ahead of a failed key. It
  // also ensures that std::get below finds a PublicKey.
  if (const auto* why = std::get_if<std::string>(&master)) return fail(*why, RefreshFailure::Other);
  std::string bytes;
  try {
    bytes = decode_base64_strict(data);
  } catch (const CatalogError& e) {
    return fail("the download is no base64: " + e.text(), RefreshFailure::InvalidPayload);
  }
  try {
    return fetch_succeeded(handle_registry_bytes(format, bytes, std::get<pgp::PublicKey>(master)));
  } catch (const CatalogError& e) {
    return fail(e.text(), RefreshFailure::InvalidPayload);
  }
}

namespace {

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

// The end of the path component that starts at `at`.
size_t component_end(const std::string& path, size_t at) {
  while (at < path.size() && !is_windows_separator(path[at])) ++at;
  return at;
}

// The components of `path` from `from` on, split at each character `is_separator` takes; empty and
// "." components are dropped and each ".." takes away the one before it (none above the root).
template <class IsSeparator>
std::vector<std::string> resolved_components(const std::string& path, size_t from, IsSeparator is_separator) {
  std::vector<std::string> parts;
  for (size_t at = from; at < path.size();) {
    size_t next = at;
    while (next < path.size() && !is_separator(path[next])) ++next;
    const std::string part = path.substr(at, next - at);
    // Steps over the separator. After the last component this is one past the size, which ends the
    // loop.
    at = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to remove, ".." is ignored: "a/../../b" gives just "b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

// The length of an absolute path's prefix ("C:", "\\server\share", "\\?\C:", "\\.\pipe"); none for
// a path that is not absolute.
std::optional<size_t> windows_prefix_length(const std::string& path) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The returned length leaves out the separator after the colon; resolved_components later drops
  // it as an empty component.
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && is_windows_separator(path[2])) return 2;
  if (path.size() < 3 || !is_windows_separator(path[0]) || !is_windows_separator(path[1])) return std::nullopt;
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_windows_separator(path[3])) {
    size_t end = component_end(path, 4);
    if (end == 4) return std::nullopt;
    // A verbatim UNC prefix also takes in server and share: for \\?\UNC\server\share\x, end moves
    // from 7 to 14 to 20. The min keeps end within the path when server or share is missing.
    if (path[2] == '?' && path.compare(4, end - 4, "UNC") == 0) {
      end = component_end(path, std::min(end + 1, path.size()));
      end = component_end(path, std::min(end + 1, path.size()));
    }
    return end;
  }
  // For \\server\share\x the server ends at 8 and the share at 14, so 14 is returned, and ".."
  // cannot climb out of the share.
  const size_t server_end = component_end(path, 2);
  if (server_end == 2) return std::nullopt;
  return server_end < path.size() ? component_end(path, server_end + 1) : server_end;
}

}  // namespace

std::optional<std::string> normalize_windows_absolute_path(const std::string& path) {
  const auto prefix = windows_prefix_length(path);
  if (!prefix) return std::nullopt;
  const std::vector<std::string> parts = resolved_components(path, *prefix, is_windows_separator);
  std::string out = path.substr(0, *prefix);
  for (const auto& p : parts) out += "\\" + p;
  // A bare prefix gets its root backslash back: "C:\.." resolves to no components and becomes
  // "C:\", as "C:" alone would not be absolute.
  return parts.empty() ? out + "\\" : out;
}

std::string open_path_key(const std::string& normalized) {
#ifdef _WIN32
  if (normalized.size() >= 2 && normalized[1] == ':' && normalized[0] >= 'a' && normalized[0] <= 'z') {
    return static_cast<char>(normalized[0] - 'a' + 'A') + normalized.substr(1);
  }
#endif
  return normalized;
}

std::optional<std::string> normalize_absolute_path(const std::string& path) {
#ifdef _WIN32
  return normalize_windows_absolute_path(path);
#else
  if (path.empty() || path[0] != '/') return std::nullopt;
  // "/a//b/../c/" becomes "/a/c"; the leading slash only yields an empty component, which is
  // dropped.
  const std::vector<std::string> parts = resolved_components(path, 0, [](char c) { return c == '/'; });
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
#endif
}

std::variant<Paths, std::string> check_open_paths(const Paths& paths) {
  Paths out;
  auto check = [](const char* field, const std::string& path, std::string& into) -> std::optional<std::string> {
    auto normal = normalize_absolute_path(path);
    if (!normal) return std::string(field) + " " + path + " is not absolute";
    into = *normal;
    return std::nullopt;
  };
  if (auto e = check("installedFile", paths.installed_file, out.installed_file)) return *e;
  const std::pair<const char*, const std::optional<std::string>*> optional[] = {
      {"cacheDir", &paths.cache_dir}, {"acpJson", &paths.acp_json}, {"overlayFile", &paths.overlay_file}};
  // Runs parallel to the table above, so both must list the fields in the same order. That order
  // also decides which bad path is reported first.
  std::optional<std::string>* targets[] = {&out.cache_dir, &out.acp_json, &out.overlay_file};
  for (size_t i = 0; i < 3; ++i) {
    // A path that was not given stays absent in the result and is no error.
    if (!*optional[i].second) continue;
    std::string normal;
    if (auto e = check(optional[i].first, **optional[i].second, normal)) return *e;
    *targets[i] = normal;
  }
  return out;
}

}  // namespace brume::catalog
