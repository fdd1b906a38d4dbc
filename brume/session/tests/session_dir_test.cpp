#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "brume/session/session_dir.h"

namespace brume::session {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char pattern[] = "/tmp/bsd-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SessionDir, IdRule) {
  EXPECT_TRUE(parse_session_id("abcdefghij23").ok());
  for (std::string bad : {"abcdefghij18", "ABCDEFGHIJKL", "abcdefghijk", "abcdefghijklm", "abcdefghij\xc3\xa9"}) {
    auto parsed = parse_session_id(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().text, "`" + bad + "` is not a session id: 12 characters of a-z and 2-7");
  }
}

TEST(SessionDir, OptionAndVariable) {
  setenv("BRUME_SESSION_DIR", "", 1);
  EXPECT_FALSE(session_dir_option(std::nullopt).has_value());
  setenv("BRUME_SESSION_DIR", "/from/env", 1);
  EXPECT_EQ(session_dir_option(std::nullopt), "/from/env");
  EXPECT_EQ(session_dir_option(std::string("/opt")), "/opt");
  unsetenv("BRUME_SESSION_DIR");
}

TEST(SessionDir, ResolutionAndPathLength) {
  TempDir tmp;
  ASSERT_EQ(chdir(tmp.path.c_str()), 0);
  EXPECT_EQ(resolve_session_dir(std::string("sessions")).value(), tmp.path + "/sessions");
  std::string d89 = "/" + std::string(88, 'd');
  EXPECT_TRUE(resolve_session_dir(d89).ok());
  std::string d90 = "/" + std::string(89, 'd');
  auto refused = resolve_session_dir(d90);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "the socket path " + d90 + "/aaaaaaaaaaaa.sock has 108 bytes, and a socket path has at most 107");
  EXPECT_EQ(refused.error().code, "session_dir");
  auto empty = resolve_session_dir(std::string(""));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "cannot resolve : cannot make an empty path absolute");

  EXPECT_EQ(default_session_dir_from("/run/user/1000", 1000).value(), "/run/user/1000/brume-session");
  EXPECT_EQ(default_session_dir_from("relative", 7).value(), "/tmp/brume-session-7");
  EXPECT_EQ(default_session_dir_from(nullptr, 7).value(), "/tmp/brume-session-7");
  EXPECT_EQ(default_session_dir_from(("/" + std::string(80, 'r')).c_str(), 7).value(), "/tmp/brume-session-7");
}

TEST(SessionDir, EnsureCreatesPrivateExistingCreatesNothing) {
  TempDir tmp;
  std::string dir = tmp.path + "/a/b/sessions";
  auto none = existing_session_dir(dir);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_TRUE(ensure_session_dir(dir).ok());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(dir.c_str(), 0755);
  ASSERT_TRUE(existing_session_dir(dir).ok());
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SessionDir, LinksAndFilesAreNotDirectories) {
  TempDir tmp;
  std::string real = tmp.path + "/real";
  ASSERT_TRUE(ensure_session_dir(real).ok());
  std::string link = tmp.path + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  auto linked = ensure_session_dir(link);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message, link + " is not a directory");
  std::string file = tmp.path + "/file";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  auto filed = existing_session_dir(file);
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(filed.error().message, file + " is not a directory");
}

TEST(SessionDir, ListingKeepsOnlySocketNamesOfIds) {
  TempDir tmp;
  for (const char* name : {"abcdefghijkl.sock", "zzzzzzzzzzzz.sock", "abcdefghijkl.lock", "ABCDEFGHIJKL.sock",
                           "short.sock", "abcdefghijkl.SOCK"})
    close(open((tmp.path + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
  auto ids = list_session_ids(tmp.path);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids.value(), (std::vector<std::string>{"abcdefghijkl", "zzzzzzzzzzzz"}));
  EXPECT_FALSE(list_session_ids(tmp.path + "/missing").ok());
}

TEST(SessionDir, LockBelongsToTheOpenFile) {
  TempDir tmp;
  auto first = open_session_lock_file(tmp.path, "abcdefghijkl");
  auto second = open_session_lock_file(tmp.path, "abcdefghijkl");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(try_lock_file(first.value()).value(), LockAttempt::Taken);
  EXPECT_EQ(try_lock_file(second.value()).value(), LockAttempt::HeldElsewhere);
  // Closing an unrelated descriptor of the same file keeps the lock (a classic record lock would go).
  close(open(session_lock_path(tmp.path, "abcdefghijkl").c_str(), O_RDONLY));
  EXPECT_EQ(try_lock_file(second.value()).value(), LockAttempt::HeldElsewhere);
  first->close();
  EXPECT_EQ(try_lock_file(second.value()).value(), LockAttempt::Taken);
}

TEST(SessionDir, LockReason) {
  TempDir tmp;
  EXPECT_EQ(read_lock_reason(tmp.path, "abcdefghijkl"), "");
  auto lock = open_session_lock_file(tmp.path, "abcdefghijkl");
  record_lock_reason(lock.value(), "  a much longer first reason  ");
  record_lock_reason(lock.value(), "\ncannot start `x` (agent_start)\n");
  EXPECT_EQ(read_lock_reason(tmp.path, "abcdefghijkl"), "cannot start `x` (agent_start)");
  record_lock_reason(lock.value(), "\xff\xfe");
  EXPECT_EQ(read_lock_reason(tmp.path, "abcdefghijkl"), "");
  auto error = lock_error("/d", "abcdefghijkl", IoError{IoKind::Other, "boom"});
  EXPECT_EQ(error.message, "cannot lock /d/abcdefghijkl.lock: boom");
  EXPECT_EQ(error.code, "lock");
}

}  // namespace
}  // namespace brume::session
