// brume_ide.dll as the IDE loads it: LoadLibrary, the six functions through GetProcAddress, and the
// root channel's requests answered through them, with the access lists they leave read back.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

#include "brume/ide/json/reader.h"
#include "brume/ide/json/value.h"
#include "brume/ide/tests/windows/windows_test_support.h"

namespace {

using brume::json::Value;
using brume::core::windows_tests::expect_owner_only;
using brume::core::windows_tests::TempDirectory;
using brume::core::windows_tests::utf8;
using brume::core::windows_tests::widen;

// The library, loaded once for the program, and its six functions.
struct Library {
  using Version = const char* (*)();
  using Connect = int32_t (*)(uint64_t*);
  using Send = int32_t (*)(uint64_t, const uint8_t*, uint64_t);
  using Receive = int32_t (*)(uint64_t, int64_t, uint8_t**, uint64_t*);
  using Free = void (*)(uint8_t*, uint64_t);
  using Disconnect = void (*)(uint64_t);

  HMODULE module = nullptr;
  Version version = nullptr;
  Connect connect = nullptr;
  Send send = nullptr;
  Receive receive = nullptr;
  Free free = nullptr;
  Disconnect disconnect = nullptr;

  template <class F>
  void find(F& out, const char* name) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    EXPECT_NE(out, nullptr) << name;
  }

  static Library& get() {
    static Library* library = [] {
      auto* l = new Library;
      const DWORD size = GetEnvironmentVariableW(L"BRUME_IDE_LIBRARY", nullptr, 0);
      std::wstring path(size, L'\0');
      path.resize(size > 0 ? GetEnvironmentVariableW(L"BRUME_IDE_LIBRARY", path.data(), size) : 0);
      EXPECT_FALSE(path.empty()) << "BRUME_IDE_LIBRARY names the library";
      l->module = !path.empty() ? LoadLibraryW(path.c_str()) : nullptr;
      EXPECT_NE(l->module, nullptr) << utf8(path) << ": " << GetLastError();
      if (l->module) {
        l->find(l->version, "brume_ide_version");
        l->find(l->connect, "brume_ide_connect");
        l->find(l->send, "brume_ide_send");
        l->find(l->receive, "brume_ide_receive");
        l->find(l->free, "brume_ide_free");
        l->find(l->disconnect, "brume_ide_disconnect");
      }
      return l;
    }();
    return *library;
  }
  bool loaded() const { return module && version && connect && send && receive && free && disconnect; }
};

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":["1.0.0"],"clientId":"ide","_meta":{"x-brume-ide":{"version":"1.0.0"}}}})"
    "\n";

// One connection: requests out, the line that answers each picked from what arrives.
class Ide {
 public:
  Ide() : lib_(Library::get()) {
    EXPECT_EQ(lib_.connect(&c_), 0);
  }
  ~Ide() { lib_.disconnect(c_); }

  int32_t send(const std::string& text) {
    return lib_.send(c_, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // The first line, kept or arriving, that `want` accepts; "" when the connection fails first.
  std::string await(const std::function<bool(const Value&)>& want) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (want(brume::json::parse(*it))) {
        std::string line = *it;
        kept_.erase(it);
        return line;
      }
    }
    for (;;) {
      for (size_t at; (at = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        if (want(brume::json::parse(line))) return line;
        kept_.push_back(std::move(line));
      }
      uint8_t* buffer = nullptr;
      uint64_t length = 0;
      const int32_t status = lib_.receive(c_, 30000, &buffer, &length);
      if (status != 0) {
        ADD_FAILURE() << "receive gave " << status;
        return "";
      }
      pending_.append(reinterpret_cast<const char*>(buffer), length);
      lib_.free(buffer, length);
    }
  }
  // The answer whose "id" is `id` (its JSON text).
  std::string answer(const std::string& id) {
    return await([&](const Value& v) {
      const Value* got = v.find("id");
      return got && !v.find("method") && brume::json::write(*got) == id;
    });
  }
  // The next "action" notification whose action has the type `type`.
  Value change(const std::string& type) {
    const std::string line = await([&](const Value& m) {
      if (!m.find("method") || m.find("method")->as_string() != "action") return false;
      const Value* a = m.find("params")->find("action");
      return a && a->find("type") && a->find("type")->as_string() == type;
    });
    return line.empty() ? Value() : *brume::json::parse(line).find("params")->find("action");
  }
  // The result or error of one request on the root channel.
  Value call(const std::string& method, const std::string& members) {
    const std::string id = std::to_string(next_id_++);
    EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{"channel":"bmhp-root://")" +
                   (members.empty() ? "" : "," + members) + "}}\n"),
              0);
    const std::string line = answer(id);
    if (line.empty()) return Value();
    Value v = brume::json::parse(line);
    if (const Value* result = v.find("result")) return *result;
    return v.find("error") ? *v.find("error") : v;
  }
  void initialize() {
    ASSERT_EQ(send(kInitialize), 0);
    ASSERT_NE(answer("1"), "");
  }

 private:
  Library& lib_;
  uint64_t c_ = 0;
  std::string pending_;
  std::deque<std::string> kept_;
  int next_id_ = 10;
};

std::string quoted(const std::string& text) { return brume::json::write(Value(text)); }

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Library::get().loaded()); }
};

TEST_F(LibraryTest, AnswersVersionPingAndInitializeThroughTheSixFunctions) {
  Library& lib = Library::get();
  EXPECT_STREQ(lib.version(), "2");
  EXPECT_EQ(lib.version(), lib.version()) << "one static text";
  EXPECT_EQ(lib.connect(nullptr), 2);
  Ide ide;
  ASSERT_EQ(ide.send(kInitialize), 0);
  EXPECT_EQ(ide.answer("1"),
            R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"x-brume-ide":{"version":"1.0.0"}},"protocolVersion":"1.0.0","serverInfo":{"name":"brume-ide"},"serverSeq":0,"snapshots":[]}})");
  ASSERT_EQ(ide.send(R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"channel":"bmhp-root://"}})"), 0);
  EXPECT_EQ(ide.answer(R"("p")"), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_EQ(ide.send("\xff\n"), 1) << "not UTF-8";
  uint8_t* buffer = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(lib.receive(~uint64_t{0}, 0, &buffer, &length), 3) << "no such connection";
  lib.free(nullptr, 0);
}

TEST_F(LibraryTest, PrivateMkdirCreatesTheMissingParentsAndRestrictsTheLastOne) {
  TempDirectory base(L"brume-library-");
  Ide ide;
  ide.initialize();
  const std::string dir = base.join("a\\b\\private");
  EXPECT_EQ(brume::json::write(ide.call("x-brume-ide/privateMkdir", R"("path":)" + quoted(dir))), "{}");
  expect_owner_only(widen(dir), 0x1301FF);
  EXPECT_FALSE(brume::core::windows_tests::read_access_list(widen(base.join("a"))).is_protected)
      << "the parents keep the default access list";
  // An existing directory of the user's ends in the same state.
  const std::string plain = base.join("plain");
  ASSERT_TRUE(CreateDirectoryW(widen(plain).c_str(), nullptr));
  EXPECT_EQ(brume::json::write(ide.call("x-brume-ide/privateMkdir", R"("path":)" + quoted(plain))), "{}");
  expect_owner_only(widen(plain), 0x1301FF);
  if (!brume::core::windows_tests::system_keeps_dacls()) GTEST_SKIP() << brume::core::windows_tests::kDaclsNotKept;
}

TEST_F(LibraryTest, PrivateMkdirRefusesAPlainFileAndBadParams) {
  TempDirectory base(L"brume-library-");
  Ide ide;
  ide.initialize();
  const std::string file = base.join("file");
  brume::core::windows_tests::put_file(file, "x");
  Value e = ide.call("x-brume-ide/privateMkdir", R"("path":)" + quoted(file));
  EXPECT_EQ(brume::json::write(*e.find("code")), "-32603");
  EXPECT_EQ(e.find("message")->as_string().rfind("cannot create " + file + ": ", 0), 0u) << e.find("message")->as_string();
  EXPECT_EQ(brume::json::write(*e.find("data")), R"({"path":)" + quoted(file) + R"(,"reason":"io"})");
  e = ide.call("x-brume-ide/privateMkdir", R"("path":1)");
  EXPECT_EQ(brume::json::write(*e.find("data")->find("reason")), R"("badParams")");
}

TEST_F(LibraryTest, PrivateWriteReplacesAFileWithAnOwnerOnlyOne) {
  TempDirectory base(L"brume-library-");
  Ide ide;
  ide.initialize();
  const std::string file = base.join("notes.txt");
  brume::core::windows_tests::put_file(file, "older and longer content");
  const std::string text = "caf\xc3\xa9\nline two";
  EXPECT_EQ(brume::json::write(ide.call("x-brume-ide/privateWrite",
                                        R"("path":)" + quoted(file) + R"(,"data":)" + quoted(text) + R"(,"encoding":"utf-8")")),
            "{}");
  EXPECT_EQ(brume::core::windows_tests::file_bytes(file), text) << "the UTF-8 bytes, nothing added";
  expect_owner_only(widen(file), 0x13019F);
  EXPECT_EQ(TempDirectory::names(base.wide()), std::vector<std::wstring>{L"notes.txt"}) << "no temporary file stays";

  const std::string nowhere = base.join("missing\\file.txt");
  Value e = ide.call("x-brume-ide/privateWrite", R"("path":)" + quoted(nowhere) + R"(,"data":"x","encoding":"utf-8")");
  EXPECT_EQ(e.find("message")->as_string().rfind("cannot write " + nowhere + ": ", 0), 0u) << e.find("message")->as_string();
  EXPECT_EQ(brume::json::write(*e.find("data")->find("path")), quoted(nowhere));
  e = ide.call("x-brume-ide/privateWrite", R"("path":)" + quoted(file) + R"(,"data":"x","encoding":"utf-16")");
  EXPECT_EQ(brume::json::write(*e.find("data")->find("reason")), R"("badParams")");
  EXPECT_EQ(e.find("message")->as_string(), "unknown variant `utf-16`, expected `utf-8`");
  if (!brume::core::windows_tests::system_keeps_dacls()) GTEST_SKIP() << brume::core::windows_tests::kDaclsNotKept;
}

TEST_F(LibraryTest, SessionsChannelOpensOverAnEmptyDirectory) {
  TempDirectory base(L"brume-library-");
  Ide ide;
  ide.initialize();
  Value r = ide.call("x-brume-ide/sessionsOpen", R"("sessionDir":)" + quoted(base.path()));
  if (const Value* data = r.find("data"); data && data->find("reason") && data->find("reason")->as_string() == "unknownMethod") {
    GTEST_SKIP() << "this build of the library has no sessions channel";
  }
  ASSERT_TRUE(r.find("channel")) << brume::json::write(r);
  EXPECT_EQ(r.find("channel")->as_string().rfind("x-brume-ide:/sessions/", 0), 0u);
  ASSERT_TRUE(r.find("snapshot")) << brume::json::write(r);
  EXPECT_EQ(brume::json::write(*r.find("snapshot")->find("state")),
            R"({"dir":)" + quoted(base.path()) + R"(,"sessions":{},"status":"scanning","unreadable":{}})");
  // The listing finds nothing and the channel goes on to watch the directory.
  EXPECT_EQ(brume::json::write(ide.change("x-brume-ide/sessionsStatusChanged")),
            R"({"status":"watching","type":"x-brume-ide/sessionsStatusChanged"})");
}

TEST_F(LibraryTest, PeerAllocateGivesASocketPathInAFreshPrivateDirectory) {
  Ide ide;
  ide.initialize();
  Value r = ide.call("x-brume-ide/peerAllocate", R"("prefix":"brume-lib-","file":"peer.sock","pid":0)");
  ASSERT_TRUE(r.find("path")) << brume::json::write(r);
  const std::string path = r.find("path")->as_string();
  EXPECT_LT(path.size(), 100u);
  const size_t cut = path.rfind('\\');
  ASSERT_NE(cut, std::string::npos) << path;
  EXPECT_EQ(path.substr(cut + 1), "peer.sock");
  const std::string dir = path.substr(0, cut);
  const std::string name = dir.substr(dir.rfind('\\') + 1);
  EXPECT_EQ(name.rfind("brume-lib-0-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("brume-lib-0-").size() + 8) << name;
  const DWORD attributes = GetFileAttributesW(widen(dir).c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) << dir;
  EXPECT_EQ(GetFileAttributesW(widen(path).c_str()), INVALID_FILE_ATTRIBUTES) << "the socket file is not made";
  expect_owner_only(widen(dir), 0x1301FF);
  RemoveDirectoryW(widen(dir).c_str());
  for (const char* file : {"", "..", "a\\b", "C:"}) {
    Value e = ide.call("x-brume-ide/peerAllocate", R"("prefix":"p","file":)" + quoted(file));
    EXPECT_EQ(e.find("message")->as_string(),
              std::string("x-brume-ide/peerAllocate: the file `") + file + "` and the prefix `p` must name no directory");
  }
}

}  // namespace
