// The pure parts of the backend archive upload and clean-up: the remote path check, the sftp operands,
// the remote home and upload paths, and the directory commands in both modes (PowerShell as text).

#include "daemon/remdev/deploy/archive_upload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace app::daemon::endpoints::remDev::server::deploy {
namespace {

using U = BackendArchiveUploader;
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Gives the refusal text, or "accepted", so that a table can hold both outcomes as strings. An
// exception of another type is not caught and fails the test.
std::string refusalOf(const std::string& path) {
  try {
    TemporaryBackendArchiveCleaner::validatePath(path);
  } catch (const ArchivePathRejectedException& e) {
    return e.what();
  }
  return "accepted";
}

TEST(ArchivePathsTest, OnlyAFileDirectlyInAnUploadDirectoryPasses) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The accepted rows show that hex digits may be in either case, that a drive path may use either
  // separator, and that the upload directory may sit at the root. The refused rows also fix the
  // order of the checks: "home/u/b" is both relative and outside an upload directory, yet it is
  // reported as not absolute, and a path with ".." is reported for that component before its
  // directory is judged. A slash path whose last separator is a backslash is refused, as is a
  // network share.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/.rd-archive-" + kUuid + "/b.tar.gz", "accepted"},
      {"/home/u/.rd-archive-" + upper + "/b.tar.gz", "accepted"},
      {"C:\\Users\\u\\.rd-archive-" + kUuid + "\\b.zip", "accepted"},
      {"C:/Users/u/.rd-archive-" + kUuid + "/b.zip", "accepted"},
      {"/.rd-archive-" + kUuid + "/b.zip", "accepted"},
      {"/tmp/b.tar.gz", "The archive must be in a temporary upload directory"},
      {"/home/u/.rd-archive-" + kUuid + "/", "The archive must be in a temporary upload directory"},
      {"/home/u/.rd-archive-" + kUuid, "The archive must be in a temporary upload directory"},
      {"/home/u/x.rd-archive-" + kUuid + "/b", "The archive must be in a temporary upload directory"},
      {"/home/u/.rd-archive-" + kUuid + ".old/b", "The archive must be in a temporary upload directory"},
      {"/home/u/.rd-archive-" + kUuid + "/sub/b", "The archive must be in a temporary upload directory"},
      {"/home/u/.rd-archive-" + kUuid + "\\b.zip", "The archive must be in a temporary upload directory"},
      {"/home/u/.rd-archive-" + kUuid + "/../b", "The archive path contains a relative component"},
      {"/home/u/./.rd-archive-" + kUuid + "/b", "The archive path contains a relative component"},
      {"C:\\Users\\..\\.rd-archive-" + kUuid + "\\b", "The archive path contains a relative component"},
      {"home/u/b", "The archive path must be absolute"},
      {"", "The archive path must be absolute"},
      {"\\\\server\\share\\.rd-archive-" + kUuid + "\\b", "The archive path must be absolute"},
      {std::string("/home/u/.rd-archive-") + kUuid + "/b" + std::string(1, '\0'), "The archive path contains a null character"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(refusalOf(path), expected) << path;
}

TEST(ArchivePathsTest, AnInvalidPathFailsTheDeletionBeforeTheAgentIsReached) {
  int calls = 0;
  TemporaryBackendArchiveCleaner cleaner([&](std::string, std::string, TemporaryBackendArchiveCleaner::AgentBlock) -> Task<bool> {
    ++calls;
    co_return true;
  });
  std::string failure;
  quill::runtime::RunBlocking([&]() -> Task<void> {
    // The try block spans both the call and the co_await, so the refusal is caught whichever of
    // them raises it.
    try {
      co_await cleaner.delete_("h", "/tmp/b.tar.gz");
    } catch (const ArchivePathRejectedException& e) {
      failure = e.what();
    }
  });
  EXPECT_EQ(failure, "The archive must be in a temporary upload directory");
  EXPECT_EQ(calls, 0);
}

TEST(ArchivePathsTest, TheAgentsAnswerIsReturnedUnchanged) {
  // Both answers are tried, so neither a fixed result nor an inverted one could pass. The block is
  // never run, and the test looks only at the handle, the operation name and the returned value.
  for (const bool deleted : {true, false}) {
    std::vector<std::string> seen;
    TemporaryBackendArchiveCleaner cleaner(
        [&](std::string handle, std::string name, TemporaryBackendArchiveCleaner::AgentBlock) -> Task<bool> {
          seen = {handle, name};
          co_return deleted;
        });
    const bool answer = quill::runtime::RunBlocking(
        [&]() -> Task<bool> { co_return co_await cleaner.delete_("handle-1", "/h/.rd-archive-" + kUuid + "/b.zip"); });
    EXPECT_EQ(answer, deleted);
    EXPECT_EQ(seen, (std::vector<std::string>{"handle-1", "delete backend archive"}));
  }
}

TEST(ArchivePathsTest, SftpOperandsEscapeQuotesAndBackslashesAndRefuseLineBreaks) {
  // The operand is wrapped in double quotes, and each inner quote or backslash gets a backslash in
  // front: the five characters a\b"c become nine. Spaces need no escape inside the quotes, and an
  // empty path still yields a pair of quotes.
  EXPECT_EQ(U::sftpPath("a\\b\"c"), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(U::sftpPath(""), "\"\"");
  EXPECT_EQ(U::sftpPath("/home/a b/x.zip"), "\"/home/a b/x.zip\"");
  // The explicit length 3 keeps the null character in the last string; without it the text would
  // end after "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    try {
      U::sftpPath(bad);
      ADD_FAILURE() << "accepted";
    } catch (const quill::util::IllegalArgumentException& e) {
      EXPECT_STREQ(e.what(), "An SFTP batch path must not contain a null character or a line break");
    }
  }
}

TEST(ArchivePathsTest, HomeAndUploadPathsInBothModes) {
  // Line ends are stripped from the end of the output, even several in a row as in "\n\r\n", but a
  // trailing space is kept because it may belong to the directory name. Backslashes become slashes
  // in Windows mode only, since elsewhere a backslash is an ordinary character in a name.
  EXPECT_EQ(U::homeDirectoryOf("C:\\Users\\ann\r\n", true), "C:/Users/ann");
  EXPECT_EQ(U::homeDirectoryOf("/home/ann\n", false), "/home/ann");
  EXPECT_EQ(U::homeDirectoryOf("/home/ann \n", false), "/home/ann ");
  EXPECT_EQ(U::homeDirectoryOf("/home/a\\b\n\r\n", false), "/home/a\\b");
  EXPECT_EQ(U::homeDirectoryOf("", false), "");
  EXPECT_EQ(U::uploadPath("C:/Users/ann", kUuid, "backend.zip"), "C:/Users/ann/.rd-archive-" + kUuid + "/backend.zip");
  // An empty home puts the upload directory at the root, which the path check accepts. A relative
  // home such as "ann" builds a path without complaint, and it is the check that refuses it.
  EXPECT_EQ(U::uploadPath("", kUuid, "b.zip"), "/.rd-archive-" + kUuid + "/b.zip");
  EXPECT_EQ(refusalOf(U::uploadPath("", kUuid, "b.zip")), "accepted");
  EXPECT_EQ(refusalOf(U::uploadPath("ann", kUuid, "b.zip")), "The archive path must be absolute");
  try {
    // A backslash in the archive name is refused even under a home written with slashes, so the
    // name cannot add a directory level in either mode.
    U::uploadPath("/home/ann", kUuid, "a\\b.zip");
    ADD_FAILURE() << "accepted";
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "The archive name contains a path separator");
  }
  // In Windows mode the target gets a slash before the drive letter; otherwise it is left as it
  // is.
  EXPECT_EQ(U::sftpTarget("C:/Users/ann/.rd-archive-" + kUuid + "/backend.zip", true), "/C:/Users/ann/.rd-archive-" + kUuid + "/backend.zip");
  EXPECT_EQ(U::sftpTarget("/home/ann/x", false), "/home/ann/x");
  // The order matters for the remote operand: the slash is added first and the quotes go around
  // the result. The local path is only quoted.
  const std::string batch = "put " + U::sftpPath("D:/b/backend.zip") + " " + U::sftpPath(U::sftpTarget("C:/u/.rd-archive-g/backend.zip", true));
  EXPECT_EQ(batch, "put \"D:/b/backend.zip\" \"/C:/u/.rd-archive-g/backend.zip\"");
}

// The script of an encoded PowerShell command (UTF-16LE in Base64), as UTF-8 for these ASCII scripts.
std::string decodedScript(const std::vector<std::string>& words) {
  // The last word is the encoded script and the words before it must match exactly. The list must
  // not be empty, because end() - 1 needs an element.
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.end() - 1),
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  const std::string& encoded = words.back();
  std::string bytes(encoded.size(), '\0');
  // The decoder writes three bytes for every four characters, so a buffer of the encoded length is
  // large enough. Padding is counted as zero bytes: two UTF-16 characters are four bytes, encode
  // to eight characters and come back as n = 6. Bad input gives -1, and the loop below then does
  // not run.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(encoded.data()),
                                static_cast<int>(encoded.size()));
  EXPECT_GT(n, 0);
  std::string script;
  for (int i = 0; i + 1 < n; i += 2) {
    // Skips the zero pair that padding can leave at the end. Only the low byte of each pair is
    // kept, which is enough for ASCII.
    if (bytes[i] != '\0' || bytes[i + 1] != '\0') script += bytes[i];
  }
  return script;
}

TEST(ArchivePathsTest, TheWindowsDirectoryCommandRefusesAReparsePoint) {
  // The directory is the path without its file name, and the quote in o'neil is doubled because
  // PowerShell writes a quote that way inside single quotes. CreateDirectory also succeeds when
  // the directory already exists, so the attributes are read afterwards to catch an existing
  // reparse point.
  EXPECT_EQ(decodedScript(U::directoryCommand("C:/Users/o'neil/.rd-archive-g/b.zip", true)),
            "$ErrorActionPreference = 'Stop'; $directory = 'C:/Users/o''neil/.rd-archive-g'; "
            "[System.IO.Directory]::CreateDirectory($directory) | Out-Null; if (([System.IO.File]::GetAttributes($directory) -band "
            "[System.IO.FileAttributes]::ReparsePoint) -ne 0) { throw 'The upload directory is a reparse point' }");
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy
