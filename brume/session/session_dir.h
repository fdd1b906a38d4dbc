#pragma once
// The session directory: which directory, how it is kept private, session ids, file names and the lock.

#include <optional>
#include <string>
#include <vector>

#include "brume/session/errors.h"
#include "brume/session/session_id.h"

namespace brume::session {

inline constexpr size_t kSocketPathMax = 107;
inline constexpr const char* kProbeId = "aaaaaaaaaaaa";

CommandResult<std::string> resolve_session_dir(const std::optional<std::string>& option);
CommandResult<std::string> ensure_session_dir(const std::optional<std::string>& option);
// None when nothing exists at the path; creates nothing.
CommandResult<std::optional<std::string>> existing_session_dir(const std::optional<std::string>& option);

// The default directory from the two variables given (testable without touching the environment).
CommandResult<std::string> default_session_dir_from(const char* runtime_dir, unsigned uid);
bool socket_path_fits(const std::string& dir);

std::string join_path(const std::string& dir, const std::string& name);
std::string session_socket_path(const std::string& dir, const std::string& id);
std::string session_lock_path(const std::string& dir, const std::string& id);
std::string session_bind_path(const std::string& dir, const std::string& id);

IoResult<std::vector<std::string>> list_session_ids(const std::string& dir);

// An open lock file; closing it frees the lock it holds.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(other.release()) {}
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void close();

 private:
  int fd_ = -1;
};

enum class LockAttempt { Taken, HeldElsewhere };

IoResult<LockFile> open_session_lock_file(const std::string& dir, const std::string& id);
CommandResult<LockFile> open_session_lock(const std::string& dir, const std::string& id);
IoResult<LockAttempt> try_lock_file(const LockFile& file);
CommandError lock_error(const std::string& dir, const std::string& id, const IoError& error);
std::string read_lock_reason(const std::string& dir, const std::string& id);
// Truncates the lock file and writes text from offset 0.
IoStatus truncate_lock_file(const LockFile& file);
void record_lock_reason(const LockFile& file, const std::string& text);

IoStatus create_private_directory(const std::string& path);
IoStatus check_owned_by_current_user(const std::string& path);
IoStatus restrict_to_owner(const std::string& path);
IoStatus check_private_directory(const std::string& path);
// The steps of ensure_session_dir for a directory that is resolved already.
IoStatus make_private_directory(const std::string& path);

}  // namespace brume::session
