// The identity of real peer processes: python3 started by the test (the IDE), directly and through
// a shell, and the interpreter name rule.
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <fstream>

#include "brume/ide/json/value.h"
#include "brume/ide/peers/tests/peer_harness.h"

extern char** environ;

namespace brume::peers::testing {
namespace {

// The final recv keeps the process alive until the test answers, so that its identity can be read
// meanwhile. The script makes no use of its second argument, the data file; that is there to be
// hashed.
const char* kScript =
    "import socket,sys\n"
    "s=socket.socket(socket.AF_UNIX)\n"
    "s.connect(sys.argv[1])\n"
    "s.sendall(b'hello\\n')\n"
    "s.recv(100)\n";

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings of args, which outlive the call. posix_spawn searches no PATH,
  // so the first argument has to be a full path.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

struct Identity : PeerServerFixture {
  std::string data_file;
  void SetUp() override {
    PeerServerFixture::SetUp();
    data_file = (dir / "data.txt").string();
    std::ofstream(data_file) << "0123456789";
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimes(data_file.c_str(), old);
  }
  // Opens a server, starts python and reads the identity of the peer that connects. The pid given
  // back is that of the process started here, which is the shell, not python, when through_shell
  // is set.
  std::pair<pid_t, PeerIdentity> identity_of(bool check_ancestry, bool through_shell) {
    auto options = test_options();
    options.legacy = true;
    options.check_ancestry = check_ancestry;
    open(options);
    pid_t started;
    if (through_shell) {
      // The operands after the command string become $0, $1 and $2, which spares quoting the
      // script. The trailing true keeps the shell from replacing itself with python, so python
      // stays a grandchild of the test.
      started = spawn({"/bin/sh", "-c", std::string("/usr/bin/python3 -c \"$0\" \"$1\" \"$2\"; true"), kScript, path, data_file});
    } else {
      started = spawn({"/usr/bin/python3", "-c", kScript, path, data_file});
    }
    auto request = next_request();
    EXPECT_TRUE(request);
    if (!request) return {started, {}};
    // The identity is read before the answer goes out, because the answer ends the recv and with
    // it the process. Waiting for the child before answering would block for good.
    const PeerIdentity id = read_peer_identity_once(*request);
    peer_write_line(*request, "bye");
    request.reset();
    ::waitpid(started, nullptr, 0);
    return {started, id};
  }
};

TEST_F(Identity, PythonStartedByTheIde) {
  auto [pid, id] = identity_of(true, false);
  EXPECT_EQ(id.pid, pid);
  EXPECT_TRUE(id.grantable);
  // The process was started as /usr/bin/python3, yet the path names the file behind that link, so
  // this test needs python3.11 installed there.
  EXPECT_EQ(id.executable_path, "/usr/bin/python3.11");
  EXPECT_EQ(id.binary_hash, hash_file("/usr/bin/python3.11").hash);
  EXPECT_EQ(id.binary_hash->size(), 64u);
  EXPECT_TRUE(id.known_interpreter);
  EXPECT_TRUE(id.spawned_by_ide);
  EXPECT_TRUE(id.arguments_known);
  // The interpreter, -c, the script, the socket path and the data file have the indexes 0 to 4.
  ASSERT_EQ(id.arguments.size(), 5u);
  EXPECT_EQ(id.arguments[3], path);
  // The socket is passed over; the data file is hashed under its index.
  EXPECT_TRUE(id.argument_files_known);
  ASSERT_EQ(id.argument_file_hashes.count("4"), 1u);
  EXPECT_EQ(id.argument_file_hashes.at("4"), "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  const std::string text = json::write(identity_json(id));
  // The keys are written in alphabetical order, which puts argumentFileHashes first. The text is
  // compared in pieces because the pid differs from run to run.
  EXPECT_EQ(text.rfind(R"({"argumentFileHashes":{"4":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("codeSignature":null,"executablePath":"/usr/bin/python3.11","grantable":true,"knownInterpreter":true,"pid":)"),
            std::string::npos) << text;
}

TEST_F(Identity, GrandchildDescendsFromTheIdeOnlyWhenAncestryIsChecked) {
  EXPECT_TRUE(identity_of(true, true).second.spawned_by_ide);
  // identity_of opens a new server on the same path, so the first is closed here. Without the
  // ancestry check just the direct parent counts, and that is the shell.
  close_peer_socket(server);
  EXPECT_FALSE(identity_of(false, true).second.spawned_by_ide);
}

TEST_F(Identity, TheIdeItselfIsNotSpawnedByTheIde) {
  auto options = test_options();
  options.legacy = true;
  options.check_ancestry = true;
  open(options);
  PeerClient c(path);
  c.write("me\n");
  auto request = next_request();
  ASSERT_TRUE(request);
  const auto& id = read_peer_identity_once(*request);
  EXPECT_EQ(id.pid, ::getpid());
  // The search for the IDE starts at the peer's parent, so the IDE's own process does not count as
  // its own descendant.
  EXPECT_FALSE(id.spawned_by_ide);
  EXPECT_TRUE(id.grantable);
  EXPECT_EQ(&id, &read_peer_identity_once(*request));  // worked out once
}

TEST(IdentityRecords, EmptyIdentityForAProcessThatIsGone) {
  PeerCredentials gone;
  gone.outcome = PeerCredentials::Outcome::Ok;
  // Linux gives out no pid this high, so the lookup fails wherever the test runs. The record then
  // has pid -1 and null or empty fields, though argumentFilesKnown stays true.
  gone.peer_pid = 999999999;
  gone.process = ProcessRecord{999999999, 5};
  const std::string text = json::write(identity_json(IdentityReader{::getpid(), true}.read(gone)));
  EXPECT_EQ(text,
            R"({"argumentFileHashes":{},"argumentFilesKnown":true,"arguments":[],"argumentsKnown":false,"binaryHash":null,"codeSignature":null,"executablePath":null,"grantable":false,"knownInterpreter":false,"pid":-1,"programSignature":null,"spawnedByIde":false})");
  // A pid whose start differs from the one that connected is another process.
  PeerCredentials reused;
  reused.outcome = PeerCredentials::Outcome::Ok;
  reused.peer_pid = static_cast<uint32_t>(::getpid());
  reused.process = ProcessRecord{reused.peer_pid, *process_start_ticks(::getpid()) + 1};
  const IdentityReader plain{0, false};
  EXPECT_EQ(plain.read(reused).pid, -1);
}

TEST(IdentityRecords, InterpreterNames) {
  // Directory, letter case, a final .exe and a version do not matter: NODE18.EXE comes down to
  // node and PWSH.7.4.exe to pwsh. More letters, as in nodejs, or an .exe that is not at the end
  // make the name unknown, and 3.exe leaves no name at all.
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/python3.11", true}, {"/usr/bin/python3", true}, {"C:\\x\\NODE18.EXE", true},
      {"PWSH.7.4.exe", true},        {"/bin/bash", true},        {"node.exe.bak", false},
      {"nodejs.exe", false},         {"3.exe", false},           {"/usr/bin/env", false},
  };
  for (auto [name, known] : cases) EXPECT_EQ(known_interpreter(name), known) << name;
}

TEST(IdentityRecords, FileHashLimits) {
  char templ[] = "/tmp/brume-ide-hash-XXXXXX";
  const int fd = ::mkstemp(templ);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(hash_file(templ).hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::ofstream(templ) << "0123456789";
  // The limit is inclusive: ten bytes pass with 10, while 9 gives neither a hash nor an error. A
  // caller can thus tell a file that is too large from one that cannot be read, which sets error.
  EXPECT_TRUE(hash_file(templ, 10).hash);
  EXPECT_FALSE(hash_file(templ, 9).hash);
  EXPECT_FALSE(hash_file(templ, 9).error);
  ::unlink(templ);
  EXPECT_TRUE(hash_file(templ).error);
}

}  // namespace
}  // namespace brume::peers::testing
