// The root commands privateMkdir, privateWrite and peerAllocate on real directories, through the
// built library as the IDE calls it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brume/ide/json/reader.h"
#include "brume/ide/tests/ide_library.h"

namespace fs = std::filesystem;
using brume::json::Value;

namespace {

IdeLibrary& ide() { return IdeLibrary::get(); }

struct RootCommands : ::testing::Test {
  uint64_t c = 0;
  std::string pending;
  fs::path dir;
  int next_id = 10;

  void SetUp() override {
    ASSERT_EQ(ide().connect(&c), 0);
    ASSERT_EQ(ide().send_text(c, kInitialize), 0);
    ide().next_line(c, pending);
    char templ[] = "/tmp/brume-ide-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    ide().disconnect(c);
    fs::remove_all(dir);
  }

  // Sends the root command and gives its reply's result or error.
  Value call(const std::string& method, const std::string& params_members) {
    const int id = next_id++;
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                             R"(","params":{"channel":"bmhp-root://")" +
                             (params_members.empty() ? "" : "," + params_members) + "}}\n";
    EXPECT_EQ(ide().send_text(c, line), 0);
    Value reply = brume::json::parse(ide().next_line(c, pending));
    EXPECT_EQ(reply.find("id")->as_unsigned(), static_cast<uint64_t>(id));
    if (const Value* result = reply.find("result")) return *result;
    return *reply.find("error");
  }
  static std::string q(const fs::path& p) { return brume::json::quoted(p.string()); }
  static unsigned mode(const fs::path& p) {
    struct stat info {};
    EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
  }
};

std::string error_text(const Value& e) {
  return std::to_string(e.find("code")->as_signed()) + " " + e.find("data")->find("reason")->as_string() + " " +
         e.find("message")->as_string();
}

TEST_F(RootCommands, PrivateMkdirCreatesParentsAndRestrictsTheLast) {
  const fs::path target = dir / "a" / "b" / "private";
  EXPECT_EQ(brume::json::write(call("x-brume-ide/privateMkdir", R"("path":)" + q(target))), "{}");
  EXPECT_EQ(mode(target), 0700u);
  EXPECT_NE(mode(dir / "a" / "b"), 0700u);  // parents keep the default mode
  // An existing directory of the user's is brought to the same state.
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  EXPECT_EQ(brume::json::write(call("x-brume-ide/privateMkdir", R"("path":)" + q(dir / "open"))), "{}");
  EXPECT_EQ(mode(dir / "open"), 0700u);
}

TEST_F(RootCommands, PrivateMkdirRefusesFilesAndOtherUsersDirectories) {
  std::ofstream(dir / "file") << "x";
  Value e = call("x-brume-ide/privateMkdir", R"("path":)" + q(dir / "file"));
  EXPECT_EQ(error_text(e), "-32603 io cannot create " + (dir / "file").string() + ": File exists (os error 17)");
  EXPECT_EQ(e.find("data")->find("path")->as_string(), (dir / "file").string());
  EXPECT_EQ(error_text(call("x-brume-ide/privateMkdir", "")), "-32602 badParams missing field `path`");
  EXPECT_EQ(error_text(call("x-brume-ide/privateMkdir", R"("path":7)")),
            "-32602 badParams invalid type: integer `7`, expected a string");

  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  const passwd* other = ::getpwnam("velmora-test");
  if (!other) GTEST_SKIP() << "no user velmora-test";
  fs::create_directory(dir / "theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), other->pw_uid, other->pw_gid), 0);
  fs::permissions(dir / "theirs", fs::perms::all);
  e = call("x-brume-ide/privateMkdir", R"("path":)" + q(dir / "theirs"));
  EXPECT_EQ(error_text(e), "-32009 permissionDenied " + (dir / "theirs").string() + " belongs to another user");
  EXPECT_EQ(mode(dir / "theirs"), 0777u);
  // A link of another user's passes only when the link itself is ours too.
  fs::create_directory(dir / "mine");
  fs::create_directory_symlink(dir / "mine", dir / "their-link");
  ASSERT_EQ(::lchown((dir / "their-link").c_str(), other->pw_uid, other->pw_gid), 0);
  EXPECT_EQ(error_text(call("x-brume-ide/privateMkdir", R"("path":)" + q(dir / "their-link"))),
            "-32009 permissionDenied " + (dir / "their-link").string() + " belongs to another user");
  fs::create_directory_symlink(dir / "mine", dir / "my-link");
  EXPECT_EQ(brume::json::write(call("x-brume-ide/privateMkdir", R"("path":)" + q(dir / "my-link"))), "{}");
}

TEST_F(RootCommands, PrivateWriteReplacesTheFileAtomically) {
  const fs::path target = dir / "note.json";
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms::all);
  EXPECT_EQ(brume::json::write(call("x-brume-ide/privateWrite",
                                    R"("path":)" + q(target) + R"(,"data":"new \u00e9","encoding":"utf-8")")),
            "{}");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new \xc3\xa9");
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(brume::json::write(call("x-brume-ide/privateWrite",
                                    R"("path":)" + q(target) + R"(,"data":"","encoding":{"utf-8":null})")),
            "{}");
  EXPECT_EQ(error_text(call("x-brume-ide/privateWrite", R"("path":)" + q(target) + R"(,"data":"x","encoding":"utf-16")")),
            "-32602 badParams unknown variant `utf-16`, expected `utf-8`");
  const fs::path missing = dir / "none" / "f";
  Value e = call("x-brume-ide/privateWrite", R"("path":)" + q(missing) + R"(,"data":"x","encoding":"utf-8")");
  EXPECT_EQ(error_text(e), "-32603 io cannot write " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_text(call("x-brume-ide/privateWrite", R"("path":"/","data":"x","encoding":"utf-8")")),
            "-32603 io / names no file in a directory");
  // Nothing but the target is left in the directory.
  size_t entries = 0;
  for (auto& entry : fs::directory_iterator(dir)) entries += entry.path() != target;
  EXPECT_EQ(entries, 0u);
}

TEST_F(RootCommands, PeerAllocateMakesAPrivateSocketDirectory) {
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  Value r = call("x-brume-ide/peerAllocate", R"("prefix":"p-","file":"s.sock","pid":0)");
  const fs::path socket = r.find("path")->as_string();
  EXPECT_EQ(socket.parent_path().parent_path(), dir);
  const std::string name = socket.parent_path().filename().string();
  EXPECT_EQ(name.substr(0, 4), "p-0-");
  EXPECT_EQ(name.size(), 12u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 4), std::string::npos);
  EXPECT_EQ(socket.filename(), "s.sock");
  EXPECT_EQ(mode(socket.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(socket));

  r = call("x-brume-ide/peerAllocate", R"("prefix":"","file":"s","pid":null)");
  EXPECT_EQ(fs::path(r.find("path")->as_string()).parent_path().filename().string().substr(0, std::to_string(::getpid()).size() + 1),
            std::to_string(::getpid()) + "-");

  for (const char* bad : {R"("prefix":"","file":"")", R"("prefix":"","file":"..")", R"("prefix":"","file":"a\\b")",
                          R"("prefix":"x/y","file":"s")"}) {
    EXPECT_EQ(call("x-brume-ide/peerAllocate", bad).find("data")->find("reason")->as_string(), "badParams") << bad;
  }
  EXPECT_EQ(error_text(call("x-brume-ide/peerAllocate", R"("prefix":"x/y","file":"s")")),
            "-32602 badParams x-brume-ide/peerAllocate: the file `s` and the prefix `x/y` must name no directory");
  EXPECT_EQ(error_text(call("x-brume-ide/peerAllocate", R"("prefix":"","file":")" + std::string(100, 'f') + "\"")),
            "-32603 io no base directory gives a socket path shorter than 100 bytes");
  EXPECT_EQ(error_text(call("x-brume-ide/peerAllocate", R"("prefix":"","file":"s","pid":5000000000)")),
            "-32602 badParams invalid value: integer `5000000000`, expected u32");
  // LOCALAPPDATA/Temp comes first when it is set.
  fs::create_directories(dir / "local" / "Temp");
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  r = call("x-brume-ide/peerAllocate", R"("prefix":"","file":"s")");
  EXPECT_EQ(fs::path(r.find("path")->as_string()).parent_path().parent_path(), dir / "local" / "Temp");
  ::unsetenv("LOCALAPPDATA");
}

}  // namespace
