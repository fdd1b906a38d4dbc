#pragma once
// Files and directories for the daemon's user alone from their creation: mode 0600 or 0700 on POSIX
// (whatever the umask), the private profile's inherited protection on Windows. Descriptors are the C
// runtime's (read, write and close them as usual) and are not inherited by child processes.
// Failures return -1 with errno set, as the calls they stand for.

#include <filesystem>
#include <string>

namespace app::daemon::os::files {

enum class PrivateOpen {
  CreateNew,         // fails with EEXIST when the file is there
  CreateOrTruncate,  // the file's old content goes
  TruncateExisting,  // fails with ENOENT when the file is missing
};

// A file opened for writing.
int openPrivateFile(const std::filesystem::path& path, PrivateOpen how);

// A new file "<prefix><six random characters><suffix>" in `directory`, opened for writing; its path
// goes to `made`.
int createPrivateTemporary(const std::filesystem::path& directory, const std::string& prefix, const std::string& suffix,
                           std::filesystem::path& made);

// One directory level; 0, or -1 with EEXIST when it is already there.
int makePrivateDirectory(const std::filesystem::path& path);

// Flushes what was written through `fd` to the device.
int flushPrivateFile(int fd);

}  // namespace app::daemon::os::files
