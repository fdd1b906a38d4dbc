// The known folders that the OpenSSH discovery searches, as the system reports them: each one an
// existing directory with a drive, and the program files the environment names too.

#include "daemon/openssh/impl/known_folders.h"
#include "kernel/base/native_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace app::daemon::openssh::impl {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(WindowsKnownFolders, EachRootIsAnExistingDirectoryOnADrive) {
  for (const KnownFolder folder : {KnownFolder::ProgramFiles, KnownFolder::ProgramFilesX86, KnownFolder::LocalAppData, KnownFolder::Windows}) {
    const auto root = systemKnownFolderRoot(folder);
    ASSERT_TRUE(root.has_value()) << static_cast<int>(folder);
    ASSERT_GE(root->size(), 3u) << *root;
    EXPECT_EQ(root->substr(1, 2), ":\\") << *root;
    EXPECT_TRUE(std::filesystem::is_directory(quill::util::PathOfUtf8(*root))) << *root;
  }
}

TEST(WindowsKnownFolders, TheRootsAreTheOnesTheEnvironmentNames) {
  for (const auto& [folder, variable] : {std::pair{KnownFolder::ProgramFiles, "ProgramFiles"}, {KnownFolder::LocalAppData, "LOCALAPPDATA"},
                                         {KnownFolder::Windows, "windir"}}) {
    const auto value = quill::util::EnvironmentVariable(variable);
    if (!value) continue;
    EXPECT_EQ(lowered(systemKnownFolderRoot(folder).value_or("")), lowered(*value)) << variable;
  }
}

}  // namespace
}  // namespace app::daemon::openssh::impl
