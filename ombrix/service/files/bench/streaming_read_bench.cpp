// StreamingRead of a 1 GiB file over loopback TCP, in one run against two references: sftp of the
// same file through a loopback sshd (own host key and configuration in a temporary directory, a
// high port), and raw loopback TCP throughput (read and send of the same file, no protocol). The
// file is sparse, so the disk takes no part; it is removed at the end. BENCH_GIB sets its size.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "file_calls.h"

namespace {

using namespace testing_support;

double AgentStreamingRead(const std::string& path) {
  AgentOnPort agent{BenchAgentProgram(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(64 << 20);
  auto stub = ombrix_grpc::OmbrixGrpc::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(agent.port()), grpc::InsecureChannelCredentials(), arguments));
  auto start = Clock::now();
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
  ombrix_grpc::StreamingReadRequest request;
  request.mutable_path()->set_path(path);
  auto reader = stub->StreamingRead(&context, request);
  ombrix_grpc::StreamingReadResponse message;
  std::uint64_t bytes = 0;
  while (reader->Read(&message)) bytes += message.data().size();
  auto status = reader->Finish();
  double seconds = Seconds(start);
  if (!status.ok()) std::cerr << "StreamingRead failed: " << status.error_message() << "\n";
  std::cerr << "agent: " << bytes << " bytes\n";
  return seconds;
}

// A loopback listener whose one connection gets the file's bytes, read in 1 MiB blocks.
double RawTcp(const std::string& path) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([listener, path] {
    int connection = ::accept(listener, nullptr, nullptr);
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string buffer(1 << 20, '\0');
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      for (ssize_t at = 0; at < n;) at += ::send(connection, buffer.data() + at, static_cast<std::size_t>(n - at), 0);
    ::close(fd);
    ::close(connection);
  });
  auto start = Clock::now();
  int client = ConnectLoopback(ntohs(address.sin_port));
  std::string buffer(1 << 20, '\0');
  std::uint64_t bytes = 0;
  for (ssize_t n; (n = ::recv(client, buffer.data(), buffer.size(), 0)) > 0;) bytes += static_cast<std::uint64_t>(n);
  double seconds = Seconds(start);
  server.join();
  ::close(client);
  ::close(listener);
  std::cerr << "raw: " << bytes << " bytes\n";
  return seconds;
}

int Run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// sshd on 127.0.0.1 with its own key and configuration; the client logs in with a key of its own.
double Sftp(const std::string& path, const std::string& dir) {
  int port = 0;
  {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    ::close(probe);
  }
  Run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + dir +
      "/client_key && cp " + dir + "/client_key.pub " + dir + "/authorized_keys");
  std::ofstream(dir + "/sshd_config") << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << dir
                                      << "/host_key\nAuthorizedKeysFile " << dir
                                      << "/authorized_keys\nPidFile " << dir << "/sshd.pid\nStrictModes no\n"
                                      << "PermitRootLogin yes\nPasswordAuthentication no\nUsePAM no\n"
                                      << "Subsystem sftp internal-sftp\n";
  pid_t sshd = ::fork();
  if (sshd == 0) {
    ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/sshd_config").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string ssh_options = "-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
                            dir + "/client_key -P " + std::to_string(port);
  // Ready once a login succeeds.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (Run("echo 'ls /' | sftp -q " + ssh_options + " 127.0.0.1 >/dev/null 2>&1") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // sshd's start has no signal to wait for
  }
  auto start = Clock::now();
  int status = Run("echo 'get " + path + " /dev/null' | sftp -q " + ssh_options + " 127.0.0.1 >/dev/null");
  double seconds = Seconds(start);
  ::kill(sshd, SIGTERM);
  ::waitpid(sshd, nullptr, 0);
  if (status != 0) std::cerr << "sftp failed with " << status << "\n";
  return seconds;
}

}  // namespace

int main() {
  double gib = std::getenv("BENCH_GIB") ? std::atof(std::getenv("BENCH_GIB")) : 1.0;
  auto size = static_cast<off_t>(gib * (1u << 30));
  TempDir dir;
  std::string path = dir / "big";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) return 1;  // sparse: no disk space used
    ::close(fd);
  }
  double raw = RawTcp(path);
  double agent = AgentStreamingRead(path);
  double sftp = Sftp(path, dir.path());
  ::unlink(path.c_str());
  double mib = static_cast<double>(size) / (1 << 20);
  std::printf("file: %.0f MiB\n", mib);
  std::printf("raw loopback TCP:       %7.3f s  %8.1f MiB/s\n", raw, mib / raw);
  std::printf("agent StreamingRead:    %7.3f s  %8.1f MiB/s\n", agent, mib / agent);
  std::printf("sftp via loopback sshd: %7.3f s  %8.1f MiB/s\n", sftp, mib / sftp);
  std::printf("agent / sftp throughput: %.2f; agent / raw throughput: %.3f\n", sftp / agent, raw / agent);
  return 0;
}
