/*
 * Carries out the root commands that make a private directory, write a file, and allocate a
 * directory with a socket path for a peer. Each command reads its parameters completely and
 * answers a bad-parameter error before it touches the disk; later file errors become replies
 * through io_error_reply. The helpers for paths and directories exist once for Windows and once
 * for POSIX under the same names, so the command bodies are shared. The allocation creates a
 * directory and returns a path in it, but no socket is bound here.
 */
#include "brume/ide/root/private_commands.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "brume/ide/core/private_files.h"
#include "brume/ide/json/reader.h"
#ifdef _WIN32
#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/core/platform/windows_rules.h"
#include "brume/ide/core/platform/windows_text.h"
#endif

namespace brume::root {

using core::IoError;
using core::IoKind;
using host::RootCommandContext;
using host::RootCommandOutcome;
using json::Value;

namespace {

// Counted in bytes and compared with >=, so the longest path handed out has 99 bytes. That stays
// below the 107 of kSunPathMax.
constexpr size_t kSocketPathLimit = 100;

RootCommandOutcome bad_params(std::string message) {
  return RootCommandOutcome::error(host::rpc_error_bad_params(std::move(message)));
}

#ifdef _WIN32
using core::windows_backend::widen;

// Creates every missing ancestor of `path` with the default access list.
std::optional<IoError> create_parents(const std::string& path) {
  // For `C:\a\b\c` with just `C:\a` present, the parent `C:\a\b` is missing. The recursion finds
  // `C:\a` and returns, and then `C:\a\b` is created. The last component `c` is left to the
  // caller.
  auto parts = core::split_parent(path);
  if (!parts || parts->first.empty()) return std::nullopt;
  const std::string& parent = parts->first;
  const DWORD attributes = GetFileAttributesW(widen(parent).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    // The parent's name is taken by something that is no directory, so nothing can be created
    // below it.
    return core::windows_backend::io_error_from_system(ERROR_ALREADY_EXISTS);
  }
  if (!core::split_parent(parent)) return std::nullopt;  // a root or drive that does not exist: the creation says so
  if (auto e = create_parents(parent)) return e;
  if (!CreateDirectoryW(widen(parent).c_str(), nullptr)) {
    const DWORD error = GetLastError();
    // Another process may have created the directory since the attributes were read; that serves
    // just as well.
    if (error != ERROR_ALREADY_EXISTS) return core::windows_backend::io_error_from_system(error);
  }
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // for a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Removes an empty directory only, and the result is dropped: this is clean-up after an error that
// is already being reported.
void remove_directory(const std::string& path) { RemoveDirectoryW(widen(path).c_str()); }

uint64_t current_process_id() { return GetCurrentProcessId(); }

std::string join(const std::string& base, const std::string& name) {
  // A base such as `C:\` already ends in a separator and gets no second one.
  if (base.empty() || base.back() == '\\' || base.back() == '/') return base + name;
  return base + "\\" + name;
}

std::optional<std::string> environment(const wchar_t* name) {
  // With no buffer the call returns the size including the terminator; the second call returns the
  // length without it. A length that reaches the size means that the value grew in between, and it
  // then counts as unset. A variable that is set but empty gives length 0 and counts as unset too.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return core::windows_backend::narrow(value);
}

// GetTempPath2W where kernel32 has it (looked up at each call), else GetTempPathW.
std::optional<std::string> system_temp_path() {
  using TempPath = DWORD(WINAPI*)(DWORD, LPWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto call = kernel ? reinterpret_cast<TempPath>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W"))) : nullptr;
  if (!call) call = GetTempPathW;
  wchar_t buffer[261];
  const DWORD length = call(261, buffer);
  // For a path that does not fit, the call returns the size it needs, and the buffer then holds no
  // usable path.
  if (length == 0 || length > 261) return std::nullopt;
  return core::windows_backend::narrow(std::wstring_view(buffer, length));
}
#else
// Creates every missing ancestor of `path` with the default mode.
std::optional<IoError> create_parents(const std::string& path) {
  auto parts = core::split_parent(path);
  // The recursion ends at the root, at a path without a parent, or at the first ancestor that
  // exists.
  if (!parts || parts->first.empty() || parts->first == "/") return std::nullopt;
  const std::string& parent = parts->first;
  struct stat info {};
  // stat follows symbolic links, so a link to a directory counts as an existing ancestor.
  if (::stat(parent.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    return core::io_error_from_errno(EEXIST);
  }
  if (auto e = create_parents(parent)) return e;
  // The process's umask narrows this mode. EEXIST is accepted because another process may have
  // been faster.
  if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return core::io_error_from_errno(errno);
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string join(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

// Lexical form without "." components or a trailing separator, for comparing candidates.
std::string normal_form(const std::string& path) {
  std::string out;
  size_t start = 0;
  // The bound is inclusive so that the end of the text closes the last part; `start` then becomes
  // size + 1 and the loop ends. For `/tmp//a/./` the empty parts and the dot are skipped, which
  // gives `/tmp/a`. A `..` stays as it is.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") out += "/" + part;
    start = slash + 1;
  }
  // Parts are joined with a slash in front, so a relative path such as `a/b/` has become `/a/b`
  // and loses that slash again.
  if (!path.empty() && path.front() != '/' && !out.empty()) out.erase(0, 1);
  // Nothing is left of a path made of slashes and dots: an absolute one becomes `/`, and a
  // relative or empty one becomes `.`.
  return out.empty() ? (path.empty() || path.front() != '/' ? "." : "/") : out;
}


void remove_directory(const std::string& path) { ::rmdir(path.c_str()); }

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }
#endif

}  // namespace

Value io_error_reply(const IoError& error, const std::optional<std::string>& path) {
  Value e = error.kind == IoKind::PermissionDenied ? host::rpc_error(-32009, "permissionDenied", error.text)
                                                   : host::rpc_error(-32603, "io", error.text);
  // Expects the error built above to hold an object under `data`; the path is put beside what is
  // already there.
  if (path) e.as_object()["data"].as_object()["path"] = *path;
  return e;
}

// Can be repeated on the same path: a directory that already exists is accepted, provided that it
// belongs to the current user, and is then restricted like a new one.
RootCommandOutcome private_mkdir(RootCommandContext& context) {
  std::string path;
  try {
    json::read_record(context.params, "struct PrivateMkdirParams",
                      {{"path", true, [&](const Value& v) { path = json::read_string_member(v); }}});
  } catch (const json::Fault& fault) {
    return bad_params(fault.text());
  }
  auto fail = [&](const IoError& e) { return RootCommandOutcome::error(io_error_reply(e, path)); };
  if (auto e = create_parents(path)) return fail(core::io_error_context(*e, "cannot create", path));
  if (auto e = core::create_private_directory(path)) {
    // AlreadyExists is forgiven for a directory only. A file of that name stays an error, because
    // the caller could put nothing into it.
    if (!(e->kind == IoKind::AlreadyExists && is_directory(path))) {
      return fail(core::io_error_context(*e, "cannot create", path));
    }
  }
  // Needed even though the creation is private, since the directory may have existed before with
  // another owner. The owner is checked first, so access is not changed on a directory that fails
  // this check.
  if (auto e = core::check_owned_by_current_user(path)) return fail(*e);
  if (auto e = core::restrict_to_owner(path)) return fail(*e);
  return RootCommandOutcome::result(Value(json::Object{}));
}

RootCommandOutcome private_write(RootCommandContext& context) {
  std::string path, data;
  try {
    json::read_record(
        context.params, "struct PrivateWriteParams",
        {{"path", true, [&](const Value& v) { path = json::read_string_member(v); }},
         {"data", true, [&](const Value& v) { data = json::read_string_member(v); }},
         {"encoding", true, [&](const Value& v) {
            std::string variant;
            if (v.is_string()) {
              variant = v.as_string();
            } else if (v.is_object() && v.as_object().size() == 1 && v.as_object().begin()->second.is_null()) {
              variant = v.as_object().begin()->first;
            } else {
              json::fail_invalid_type(v, "enum Encoding");
            }
            if (variant != "utf-8") throw json::Fault("unknown variant `" + variant + "`, expected `utf-8`");
          }}});
  } catch (const json::Fault& fault) {
    return bad_params(fault.text());
  }
  // create_parents is not called here, unlike in private_mkdir.
  if (auto e = core::write_file_atomically(path, data)) return RootCommandOutcome::error(io_error_reply(*e, path));
  return RootCommandOutcome::result(Value(json::Object{}));
}

std::vector<std::string> peer_base_directories() {
#ifdef _WIN32
  return core::windows::peer_base_candidates(environment(L"LOCALAPPDATA"), system_temp_path(), environment(L"SystemDrive"));
#else
  std::vector<std::string> candidates;
  // A variable that is set but empty counts as unset; otherwise the candidate would be the
  // relative path `Temp`.
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) candidates.push_back(join(local, "Temp"));
  const char* tmp = std::getenv("TMPDIR");
  candidates.push_back(normal_form(tmp && *tmp ? tmp : "/tmp"));
  std::vector<std::string> unique;
  std::vector<std::string> seen;
  // Compares normal forms but keeps the first spelling. With LOCALAPPDATA=/home/u and
  // TMPDIR=/home/u//Temp/ both candidates reduce to `/home/u/Temp`, and the second is dropped.
  for (const auto& c : candidates) {
    const std::string n = normal_form(c);
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == n;
    if (dup) continue;
    seen.push_back(n);
    unique.push_back(c);
  }
  return unique;
#endif
}

// Tries the base directories in order and returns the path from the first one where the directory
// can be created, is owned by the user and can be restricted. A base that fails is passed over,
// and its error is kept for the case that none works.
RootCommandOutcome peer_allocate(RootCommandContext& context) {
  std::string prefix, file;
  std::optional<uint32_t> pid;
  try {
    json::read_record(context.params, "struct PeerAllocateParams",
                      {{"prefix", true, [&](const Value& v) { prefix = json::read_string_member(v); }},
                       {"file", true, [&](const Value& v) { file = json::read_string_member(v); }},
                       {"pid", false, [&](const Value& v) {
                          // A null pid is treated like an absent one, and the name then carries
                          // the id of this process.
                          if (!v.is_null()) pid = json::read_u32_member(v);
                        }}});
  } catch (const json::Fault& fault) {
    return bad_params(fault.text());
  }
  const bool file_ok = !file.empty() && file != "." && file != ".." &&
                       file.find_first_of("/\\") == std::string::npos;
#ifdef _WIN32
  const bool file_ok_here = file_ok && core::windows::is_plain_component(file);  // no drive prefix either
#else
  const bool file_ok_here = file_ok;
#endif
  // `file` has to be a whole component by itself. The prefix is checked for separators alone,
  // because the process id follows it directly and it is thus no complete name; it may also be
  // empty.
  if (!file_ok_here || prefix.find_first_of("/\\") != std::string::npos) {
    return bad_params("x-brume-ide/peerAllocate: the file `" + file + "` and the prefix `" + prefix +
                      "` must name no directory");
  }
  const uint64_t process = pid ? *pid : current_process_id();
  std::optional<IoError> last;
  for (const auto& base : peer_base_directories()) {
    auto rid = core::random_id();
    // Without random bytes no other base would fare better, so this ends the command instead of
    // moving on.
    if (rid.error) return RootCommandOutcome::error(io_error_reply(*rid.error, std::nullopt));
    // The prefix `brume-peer-` and process 1234 give `brume-peer-1234-` followed by the random id.
    const std::string directory = join(base, prefix + std::to_string(process) + "-" + *rid.id);
    const std::string socket = join(directory, file);
    // Tested before anything is created, so a base that is too long leaves nothing behind. It does
    // not set `last` either.
    if (socket.size() >= kSocketPathLimit) continue;
    if (auto e = core::create_private_directory(directory)) {
      last = core::io_error_context(*e, "cannot create", directory);
      continue;
    }
    auto checked = core::check_owned_by_current_user(directory);
    // Both calls return an error or nothing, so an empty `checked` after this line means that both
    // succeeded.
    if (!checked) checked = core::restrict_to_owner(directory);
    if (checked) {
      // The directory was created in this round and will not be used, so it is removed before the
      // next base is tried.
      remove_directory(directory);
      last = checked;
      continue;
    }
    return RootCommandOutcome::result(json::object({{"path", socket}}));
  }
  // An error from the disk takes precedence over paths that were too long. The length message
  // below is reached when no base got as far as failing on disk.
  if (last) return RootCommandOutcome::error(io_error_reply(*last, std::nullopt));
  return RootCommandOutcome::error(host::rpc_error(
      -32603, "io", "no base directory gives a socket path shorter than " + std::to_string(kSocketPathLimit) + " bytes"));
}

}  // namespace brume::root
