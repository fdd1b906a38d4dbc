/*
 * Works out which process is behind a connected Unix socket and gathers what identifies it, in a
 * form that can be written as JSON. read_peer_credentials takes the pid and user from the kernel
 * and adds the start ticks from /proc; IdentityReader::read starts from that record, reads the
 * process image, hashes the program and the files named in its arguments, may walk up its
 * ancestors, and then reads the image again. The pid together with the start ticks links these
 * steps, since a pid alone can pass to a later process. Reading obstacles become empty optionals
 * or false flags here, not exceptions.
 */
#include "brume/ide/peers/peer_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <variant>

#include "brume/ide/core/file_read.h"
#ifdef _WIN32
#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/core/platform/windows_text.h"
#endif

namespace brume::peers {

using core::IoError;

namespace {

#ifndef _WIN32
// 16 MiB for one file and 64 MiB for the files of one process, so four files of the largest size
// fill the total. Past either limit, or past 256 arguments, hash_argument_files answers false.
constexpr uint64_t kArgumentFileLimit = 16777216;
constexpr uint64_t kArgumentTotalLimit = 67108864;
constexpr size_t kArgumentCountLimit = 256;
// Bounds the walk in descends_from_own; a chain that needs more steps counts as not descended.
constexpr int kAncestryGenerations = 64;
#endif

// Entries are compared with a name that known_interpreter has already lower-cased and cut, so an
// entry with a capital, or with a digit or dot at its end, could not match.
const char* const kInterpreters[] = {
    "python", "pythonw", "pypy", "node", "bun", "deno", "ruby", "perl", "php", "lua", "luajit",
    "tclsh", "wish", "expect", "rscript", "julia", "swift", "osascript", "java", "javaw", "jshell",
    "jrunscript", "groovy", "scala", "awk", "gawk", "mawk", "nawk", "sh", "bash", "dash", "zsh",
    "ksh", "csh", "tcsh", "fish", "pwsh", "powershell", "cmd", "wscript", "cscript", "mshta", "nc", "socat"};

#ifndef _WIN32
std::string proc_path(int64_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::optional<std::string> read_small_file(const std::string& path) {
  core::FileRead file = core::read_regular_file(path);  // close-on-exec: a spawn meanwhile inherits nothing
  // A missing file and a failed read look the same to callers: a process that ended in the
  // meantime is an ordinary case for /proc.
  if (file.missing || file.error) return std::nullopt;
  return std::move(file.bytes);
}

// The fields of /proc/<pid>/stat after the command name; [0] is field 3 (the state).
std::optional<std::vector<std::string>> stat_fields(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_small_file(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces and ')', so the last ')'
  // ends it: "12 (a) b) S 1" leaves "S 1", with the state at [0].
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Index 19 is the highest one read, so 20 fields make both it and [1] valid.
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

// Takes decimal digits alone: "" and "-1" give none.
std::optional<uint64_t> to_u64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

#endif

// Writes two digits a byte, the high half first: 0xA3 becomes "a3".
std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The SHA-256 of what `read(buffer, want)` gives until it gives no byte, in lowercase hex; no hash
// once it has given more than `limit` bytes. The reader answers how many bytes it gave, or its fault.
template <class Read>
FileHash hash_stream(uint64_t limit, Read&& read) {
  // The smart pointer frees the context on the early returns for a read fault and for the limit
  // too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(65536);
  uint64_t total = 0;
  for (;;) {
    size_t want = buffer.size();
    // Asks for up to one byte past the limit, which tells a file of exactly the limit from a
    // longer one: with limit 10 and total 10 it asks for 1 byte, and getting none means the file
    // fits. UINT64_MAX is left out because the + 1 would wrap to 0 there, and a read of 0 bytes
    // would look like the end.
    if (limit != UINT64_MAX) want = static_cast<size_t>(std::min<uint64_t>(want, limit - total + 1));
    const std::variant<size_t, IoError> got = read(buffer.data(), want);
    if (const auto* error = std::get_if<IoError>(&got)) return {std::nullopt, *error};
    const size_t n = std::get<size_t>(got);
    if (n == 0) break;
    total += n;
    // Neither hash nor error: this is how a caller recognises content over the limit.
    if (total > limit) return {};
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return {hex(digest, size), std::nullopt};
}

#ifndef _WIN32
// Wall-clock nanoseconds of a start given in ticks since boot, for comparing with file times.
std::optional<int64_t> start_wall_ns(uint64_t ticks) {
  auto stat = read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  // The newline in the pattern ties the match to the start of a line; the 7 added below skips
  // "\nbtime ".
  const size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const int64_t boot = std::strtoll(stat->c_str() + at + 7, nullptr, 10);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // btime is in seconds since 1970. At 100 ticks a second a tick is 10000000 ns, so 250 ticks add
  // 2.5 seconds to the boot time.
  return boot * 1000000000LL + static_cast<int64_t>(ticks) * (1000000000LL / hz);
}

// The POSIX form of the argument rules: an absolute path, not "//…", no NUL, no component over 255.
bool names_file(const std::string& arg) {
  if (arg.empty() || arg.size() > 32766 || arg.find('\0') != std::string::npos) return false;
  if (arg.front() != '/' || (arg.size() > 1 && arg[1] == '/')) return false;
  size_t start = 0;
  // Checks one component a round; the end of the text counts as a slash, so the last component is
  // measured too. For "/a" the components are "" and "a", and start then passes the size.
  while (start <= arg.size()) {
    size_t slash = arg.find('/', start);
    if (slash == std::string::npos) slash = arg.size();
    if (slash - start > 255) return false;
    start = slash + 1;
  }
  return true;
}

// The same unit and epoch as start_wall_ns, so that the two can be compared directly.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Fills the argument file hashes; gives whether every file was examined.
bool hash_argument_files(const ProcessImage& image, PeerIdentity& out, const IdentityLog& log) {
  // After false, `out` may already hold the hashes of earlier arguments; the map is complete just
  // when the answer is true.
  if (image.arguments.size() > kArgumentCountLimit) return false;
  const auto started = image.start_ticks ? start_wall_ns(*image.start_ticks) : std::nullopt;
  uint64_t total = 0;
  for (size_t i = 0; i < image.arguments.size(); ++i) {
    const std::string& path = image.arguments[i];
    // Options, relative paths and plain words are passed over and do not make the answer false.
    if (!names_file(path)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Text that looks like a path but names nothing is not an argument file, so the answer can
      // still be true.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      if (log) log("Could not read the attributes of the argument file " + path + ": " + core::io_error_from_errno(errno).text);
      return false;
    }
    if (!S_ISREG(st.st_mode)) continue;  // directories, links, sockets and devices are passed over
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Checked before reading. The per-file test comes first, which keeps total + size far from
    // overflow.
    if (size > kArgumentFileLimit || total + size > kArgumentTotalLimit) return false;
    total += size;
    FileHash h = hash_file(path, kArgumentFileLimit);
    if (h.error) {
      if (log) log("Could not hash the argument file " + path + ": " + h.error->text);
      return false;
    }
    // No error and no hash: the file grew past the limit after its size was taken.
    if (!h.hash) return false;
    struct stat again {};
    // A file modified after the process started may differ from what the process loaded, so its
    // hash would say nothing about the process. Looking after the hashing also catches a change
    // made while the file was read. An unknown start time gives the same answer.
    if (::lstat(path.c_str(), &again) != 0 || !started || mtime_ns(again) > *started) return false;
    // The key is the position in the whole argument list, skipped arguments included: a file at
    // arguments[2] is stored under "2".
    out.argument_file_hashes[std::to_string(i)] = *h.hash;
  }
  return true;
}
#endif

}  // namespace

json::Value identity_json(const PeerIdentity& id) {
  json::Object hashes;
  for (const auto& [k, v] : id.argument_file_hashes) hashes[k] = v;
  json::Array args(id.arguments.begin(), id.arguments.end());
  // An unknown path or hash is written as null, so it stays distinct from an empty string.
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
  return json::object({{"argumentFileHashes", json::Value(std::move(hashes))},
                       {"argumentFilesKnown", id.argument_files_known},
                       {"arguments", json::Value(std::move(args))},
                       {"argumentsKnown", id.arguments_known},
                       {"binaryHash", text_or_null(id.binary_hash)},
                       {"codeSignature", nullptr},
                       {"executablePath", text_or_null(id.executable_path)},
                       {"grantable", id.grantable},
                       {"knownInterpreter", id.known_interpreter},
                       {"pid", id.pid},
                       {"programSignature", nullptr},
                       {"spawnedByIde", id.spawned_by_ide}});
}

#ifndef _WIN32  // the Windows forms are in platform/peer_process_windows.cpp
PeerCredentials read_peer_credentials(NativeSocket socket) {
  PeerCredentials out;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel recorded these values when the connection was made; they do not tell who writes to
  // the socket now.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    out.error = core::io_error_from_errno(errno);
    return out;
  }
  // The kernel gives pid 0 when the peer has no pid in this process's pid namespace.
  if (cred.pid <= 0) {
    out.outcome = PeerCredentials::Outcome::NoPeer;
    return out;
  }
  out.outcome = PeerCredentials::Outcome::Ok;
  out.peer_pid = static_cast<uint32_t>(cred.pid);
  out.same_user = cred.uid == ::geteuid();
  // Stays none when the process has already gone, while the outcome remains Ok, so callers have to
  // test both.
  if (auto ticks = process_start_ticks(cred.pid)) out.process = ProcessRecord{out.peer_pid, *ticks};
  return out;
}

std::optional<uint64_t> process_start_ticks(int64_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  // Index 0 is field 3 of the stat line, so index 19 is field 22, the start time.
  return to_u64((*fields)[19]);
}

std::optional<int64_t> process_parent(int64_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  // Index 1 is field 4, the parent's pid.
  auto ppid = to_u64((*fields)[1]);
  if (!ppid) return std::nullopt;
  return static_cast<int64_t>(*ppid);
}

std::optional<ProcessImage> read_process_info(int64_t pid) {
  if (pid <= 0 || pid > 4294967295LL) return std::nullopt;
  ProcessImage image;
  image.start_ticks = process_start_ticks(pid);
  // Without a start time this process could not be told from a later one with the same pid, so no
  // image is given.
  if (!image.start_ticks) return std::nullopt;
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), target.data(), target.size());
  // readlink cuts a long target without an error, so a completely filled buffer is taken as an
  // unknown path.
  if (n > 0 && static_cast<size_t>(n) < target.size()) {
    target.resize(static_cast<size_t>(n));
    image.executable_path = target;
  }
  if (auto cmdline = read_small_file(proc_path(pid, "cmdline"))) {
    // Each argument ends with a NUL, and empty ones are kept: "sh\0-c\0\0" gives "sh", "-c" and
    // "". An empty file gives no arguments, yet they count as known.
    size_t start = 0;
    while (start < cmdline->size()) {
      size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      image.arguments.push_back(cmdline->substr(start, end - start));
      start = end + 1;
    }
    image.arguments_known = true;
  }
  return image;
}

FileHash hash_file(const std::string& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, core::io_error_from_errno(errno)};
  FileHash hash = hash_stream(limit, [fd](unsigned char* buffer, size_t want) -> std::variant<size_t, IoError> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, want);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal may interrupt the read before any byte came; the loop then reads again instead of
      // reporting a fault.
      if (errno != EINTR) return core::io_error_from_errno(errno);
    }
  });
  ::close(fd);
  return hash;
}

#endif

#ifdef _WIN32
// The file is shared for read, write and delete while it is read: no program of the user is kept out.
FileHash hash_file(const std::string& path, uint64_t limit) {
  using core::windows_backend::io_error_from_system;
  HANDLE file = CreateFileW(core::windows_backend::widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {std::nullopt, io_error_from_system(GetLastError())};
  FileHash hash = hash_stream(limit, [file](unsigned char* buffer, size_t want) -> std::variant<size_t, IoError> {
    DWORD n = 0;
    // At the end of the file ReadFile succeeds with n at 0, which is what ends hash_stream.
    if (!ReadFile(file, buffer, DWORD(want), &n, nullptr)) return io_error_from_system(GetLastError());
    return size_t(n);
  });
  CloseHandle(file);
  return hash;
}
#endif

// "C:\Tools\Python3.11.exe" becomes "python3.11.exe", then "python3.11", then "python", which is
// in the table. A name of digits alone ends up empty and matches nothing.
bool known_interpreter(const std::string& executable_path) {
  const size_t slash = executable_path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? executable_path : executable_path.substr(slash + 1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // This has to come before the digits are dropped: in "python3.exe" they are not at the end until
  // ".exe" is gone.
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
  for (const char* known : kInterpreters) {
    if (name == known) return true;
  }
  return false;
}

#ifndef _WIN32
// Climbs from parent to parent until it meets own_pid. The process itself does not count as its
// own descendant, and an obstacle on the way gives false.
bool IdentityReader::descends_from_own(int64_t pid) const {
  if (pid == own_pid) return false;
  std::set<int64_t> visited;
  int64_t current = pid;
  for (int round = 0; round < kAncestryGenerations; ++round) {
    // Processes can end and pids can be reused during the walk, so a pid may turn up twice; that
    // ends the walk instead of circling.
    if (!visited.insert(current).second || current > 4294967295LL) return false;
    auto parent = process_parent(current);
    if (!parent || *parent == 0) return false;
    auto parent_start = process_start_ticks(*parent);
    auto child_start = process_start_ticks(current);
    // A process that started after the child cannot have created it, so the link proves no
    // descent. Equal ticks pass, as a parent can start a child within one tick.
    if (parent_start && child_start && *parent_start > *child_start) return false;
    if (*parent == own_pid) return true;
    current = *parent;
  }
  return false;
}

PeerIdentity IdentityReader::read(const PeerCredentials& credentials, const IdentityLog& log) const {
  const PeerIdentity empty;
  if (credentials.outcome != PeerCredentials::Outcome::Ok || !credentials.process) return empty;
  const int64_t pid = credentials.peer_pid;
  auto first = read_process_info(pid);
  // The process must be the one that connected: same pid, same start.
  if (!first || first->start_ticks != credentials.process->start_ticks) return empty;
  PeerIdentity out;
  out.pid = pid;
  out.executable_path = first->executable_path;
  // Hashed through /proc/<pid>/exe: the file the process runs, even when its path now names another.
  if (first->executable_path) out.binary_hash = hash_file(proc_path(pid, "exe")).hash;
  out.arguments = first->arguments;
  out.arguments_known = first->arguments_known;
  if (out.arguments_known) out.argument_files_known = hash_argument_files(*first, out, log);
  if (check_ancestry) out.spawned_by_ide = descends_from_own(pid);
  // The steps above open /proc by pid several times, so an exit or an exec among them could mix
  // two programs in one identity. A second reading with the same start and path is required, or
  // everything gathered is dropped.
  auto second = read_process_info(pid);
  if (!second || second->start_ticks != first->start_ticks || second->executable_path != first->executable_path) {
    return empty;
  }
  if (first->executable_path) out.known_interpreter = known_interpreter(*first->executable_path);
  // Set here alone, after both comparisons of the process, so an empty identity is not grantable.
  out.grantable = true;
  return out;
}

#endif

}  // namespace brume::peers
