// The deliverable alone in an otherwise empty root: only the executable, /etc/passwd, /etc/group,
// /etc/hosts, /dev/null, /dev/urandom and /proc. No shared library, NSS module or configuration of
// the build machine can reach it there, so what works here works on a host without them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "agent_process.h"
#include "raw_h2_client.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

constexpr const char* kHostsName = "ombrix-static-root.test";

std::string Deliverable() {
  const char* path = std::getenv("OMBRIX_BINARY");
  if (!path) throw std::runtime_error("OMBRIX_BINARY is not set");
  return path;
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary root holding the deliverable as /ombrix, and its log beside the root.
class EmptyRoot {
 public:
  EmptyRoot() {
    char name[] = "/tmp/ombrix-static-root-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    base_ = name;
    root_ = base_ / "root";
    fs::create_directories(root_ / "proc");
    fs::copy_file(Deliverable(), root_ / "ombrix");
    WriteFile(root_ / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n");
    WriteFile(root_ / "etc/group", "root:x:0:\nnogroup:x:65534:\n");
    WriteFile(root_ / "etc/hosts", "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + std::string(kHostsName) + "\n");
    WriteFile(root_ / "dev/null", "");     // mount points of the two devices
    WriteFile(root_ / "dev/urandom", "");
  }
  ~EmptyRoot() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  const fs::path& root() const { return root_; }
  fs::path log() const { return base_ / "agent.log"; }

 private:
  fs::path base_;
  fs::path root_;
};

// The agent started in its own mount namespace (the binds and /proc vanish with it), chrooted into the
// root. A failure before the exec comes back on a pipe as "<step>: <error>".
class RootedAgent {
 public:
  RootedAgent(const EmptyRoot& root, const std::vector<std::string>& args) {
    int in[2], out[2], report[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(report, O_CLOEXEC)) throw std::runtime_error("pipe");
    const std::string root_path = root.root().string();
    const std::string null_target = root_path + "/dev/null", random_target = root_path + "/dev/urandom";
    const std::string proc_target = root_path + "/proc", log_path = root.log().string();
    std::vector<std::string> argv_text{"/ombrix"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process has threads.
      auto fail = [&](const char* step) {
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        (void)!::write(report[1], step, std::strlen(step));
        ::_exit(127);
      };
      if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
      if (::mount("/dev/null", null_target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("binding /dev/null");
      if (::mount("/dev/urandom", random_target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("binding /dev/urandom");
      if (::mount("proc", proc_target.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 &&
          ::mount("/proc", proc_target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail("mounting /proc");
      if (::chroot(root_path.c_str()) != 0) fail("chroot");
      if (::chdir("/") != 0) fail("chdir");
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(log_fd, 2) < 0) fail("dup2");
      ::execv("/ombrix", argv.data());
      fail("exec /ombrix");
    }
    ::close(log_fd);
    ::close(in[0]);
    ::close(out[1]);
    ::close(report[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    log_path_ = log_path;
    // Nothing comes once the exec has closed the pipe.
    const std::string failure = ReadExactly(report[0], 4096, 30s);
    ::close(report[0]);
    if (failure.size() > sizeof(int)) {
      int error = 0;
      std::memcpy(&error, failure.data(), sizeof error);
      setup_failure_ = failure.substr(sizeof error) + ": " + std::strerror(error);
      exec_failed_ = failure.find("exec") != std::string::npos;
    }
  }
  ~RootedAgent() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      WaitFor(10s);
    }
    ::close(stdin_);
    ::close(stdout_);
  }

  // Why the root could not be entered ("<step>: <error>"), empty once the agent runs.
  const std::string& setup_failure() const { return setup_failure_; }
  bool exec_failed() const { return exec_failed_; }
  int stdout_fd() const { return stdout_; }
  void Terminate() { ::kill(pid_, SIGTERM); }
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The exit status (128 + signal for a signal) once the process has ended within `timeout`.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(timeout.count()));
      ::close(pidfd);
      if (ready <= 0) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // The port of the "~OUTPUT: " line, or -1 when the output ends first.
  int ReportedPort() {
    for (;;) {
      const std::string line = ReadLine(stdout_, 30s);
      if (line.empty()) return -1;
      if (line.rfind("~OUTPUT: ", 0) == 0) return nlohmann::json::parse(line.substr(9)).at("remote_port").get<int>();
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string log_path_;
  std::string setup_failure_;
  bool exec_failed_ = false;
  std::optional<int> status_;
};

class StaticRoot : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef OMBRIX_STATIC_DELIVERABLE
    GTEST_SKIP() << "a sanitizer build's deliverable is linked dynamically: it cannot run in an empty root";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "building the empty root needs root (mount namespace, binds, chroot)";
  }
  // Starts the agent in the root, or skips the test when this machine cannot build one.
  void Start(const std::vector<std::string>& args) {
    agent_ = std::make_unique<RootedAgent>(root_, args);
    if (agent_->setup_failure().empty()) return;
    if (agent_->exec_failed()) FAIL() << agent_->setup_failure();
    GTEST_SKIP() << "cannot build the empty root here: " << agent_->setup_failure();
  }
  // Serves on the address the host resolves to, answers a call from outside the root, ends on SIGTERM.
  void ExpectServesAndEndsOnSigterm() {
    const int port = agent_->ReportedPort();
    ASSERT_GT(port, 0) << agent_->Log();
    {
      RawH2Client client(ConnectLoopback(port));
      const auto answer = client.Call("/ombrix_grpc.OmbrixGrpc/NoSuchMethod", Frame(""));
      EXPECT_EQ(answer.GrpcStatus(), "12") << agent_->Log();
    }
    agent_->Terminate();
    EXPECT_EQ(agent_->WaitFor(30s), 0) << agent_->Log();
  }

  EmptyRoot root_;
  std::unique_ptr<RootedAgent> agent_;
};

TEST_F(StaticRoot, HelpExitsZero) {
  Start({"--help"});
  if (IsSkipped() || HasFailure()) return;
  const std::string usage = ReadExactly(agent_->stdout_fd(), 1 << 20, 30s);
  EXPECT_EQ(agent_->WaitFor(30s), 0) << agent_->Log();
  EXPECT_NE(usage.find("grpc-server"), std::string::npos) << usage;
}

TEST_F(StaticRoot, ServesOnAnAddressAndEndsOnSigterm) {
  Start({"grpc-server", "--address", "127.0.0.1", "--json-output"});
  if (IsSkipped() || HasFailure()) return;
  ExpectServesAndEndsOnSigterm();
}

// A name from the root's /etc/hosts. glibc's getaddrinfo, static, would look for NSS modules here.
// The listen address is today's only host name; forwarding calls resolve theirs the same way.
TEST_F(StaticRoot, ResolvesANameFromEtcHosts) {
  Start({"grpc-server", "--address", kHostsName, "--json-output"});
  if (IsSkipped() || HasFailure()) return;
  ExpectServesAndEndsOnSigterm();
}

// The root has no resolv.conf: the name server asked by default (127.0.0.1) cannot name it either.
TEST_F(StaticRoot, ANameInNoHostsFileEndsTheServerWithTheResolversError) {
  Start({"grpc-server", "--address", "no-such-host.invalid", "--json-output"});
  if (IsSkipped() || HasFailure()) return;
  EXPECT_EQ(agent_->ReportedPort(), -1);
  EXPECT_EQ(agent_->WaitFor(60s), 1) << agent_->Log();
  EXPECT_NE(agent_->Log().find("could not resolve no-such-host.invalid: "), std::string::npos) << agent_->Log();
}

}  // namespace
