#include "applib/network/uds.h"

#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/scope.h"

namespace app::network {
namespace fs = std::filesystem;

int32_t UnixDomainSocketsUtil::getMaxUdsPathLength(os::Os os) { return os == os::Os::Mac ? 104 : 108; }

bool UnixDomainSocketsUtil::isValidUdsPath(const fs::path& path, os::Os os) {
  return fitsUdsAddress(quill::util::Utf8OfPath(fs::absolute(path)), os);
}

bool UnixDomainSocketsUtil::fitsUdsAddress(std::string_view utf8AbsolutePath, os::Os os) {
  return static_cast<int64_t>(utf8AbsolutePath.size()) + 1 < getMaxUdsPathLength(os);
}

quill::runtime::Task<void> UnixDomainSocketsUtil::safeSetPermissions(const fs::path& path, os::Os os,
                                                                     std::shared_ptr<logger::Logger> log) {
  if (!log) log = logger::taggedLogger("uds");
  if (os == os::Os::Windows) {
    log->debug("POSIX permissions are not supported",
               std::make_exception_ptr(quill::util::UnsupportedOperationException("POSIX file permissions")));
    co_return;
  }
  const quill::runtime::Context blocking(
      std::shared_ptr<quill::runtime::ContextElement>(quill::runtime::dispatchers::Blocking()));
  std::exception_ptr failure = co_await quill::runtime::WithContext(blocking, [&]() -> quill::runtime::Task<std::exception_ptr> {
    try {
      fs::permissions(path, kOwnerOnlyPermissions, fs::perm_options::replace);
    } catch (const fs::filesystem_error&) {
      co_return std::current_exception();
    }
    co_return nullptr;
  });
  if (failure) {
    co_await quill::runtime::EnsureActive();
    log->error("Unable to set the permissions of '" + path.string() + "':", failure);
  }
}

}  // namespace app::network
