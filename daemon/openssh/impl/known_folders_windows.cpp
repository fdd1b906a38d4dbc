// The roots of the known folders that the OpenSSH discovery searches, from SHGetKnownFolderPath; built
// on Windows only.
#include "daemon/openssh/impl/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "applib/os/platform/windows_calls.h"

namespace app::daemon::openssh::impl {

namespace {

const KNOWNFOLDERID& folderId(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::ProgramFiles:
      return FOLDERID_ProgramFiles;
    case KnownFolder::ProgramFilesX86:
      return FOLDERID_ProgramFilesX86;
    case KnownFolder::LocalAppData:
      return FOLDERID_LocalAppData;
    case KnownFolder::Windows:
      break;
  }
  return FOLDERID_Windows;
}

}  // namespace

std::optional<std::string> systemKnownFolderRoot(KnownFolder folder) {
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(folderId(folder), 0, nullptr, &path);
  std::optional<std::string> root;
  if (SUCCEEDED(result)) root = app::os::windows_calls::narrow(path);
  CoTaskMemFree(path);
  return root;
}

}  // namespace app::daemon::openssh::impl
