// Every file that reading a process's identity opens is close-on-exec, so that a process the IDE
// spawns meanwhile inherits none. The C library's openers are stood in for (forwarding to it), so
// this program is one of its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "brume/ide/peers/peer_process.h"

namespace {

// While set, this thread's opens without close-on-exec, by path.
thread_local std::vector<std::string>* g_inheritable = nullptr;

void note(const char* path, bool close_on_exec) {
  if (g_inheritable && path && !close_on_exec) g_inheritable->push_back(path);
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

FILE* fopen(const char* path, const char* mode) {
  note(path, mode && std::strchr(mode, 'e'));
  static auto next = next_definition<FILE* (*)(const char*, const char*)>("fopen");
  return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  note(path, mode && std::strchr(mode, 'e'));
  static auto next = next_definition<FILE* (*)(const char*, const char*)>("fopen64");
  return next(path, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  note(path, flags & O_CLOEXEC);
  static auto next = next_definition<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  note(path, flags & O_CLOEXEC);
  static auto next = next_definition<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}

}  // extern "C"

namespace brume::peers {
namespace {

TEST(PeerProcessFiles, IdentityReadsOpenEveryFileCloseOnExec) {
  // OpenSSL reads its configuration once, at its first use: not a read of the identity.
  ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
  std::vector<std::string> inheritable;
  g_inheritable = &inheritable;
  // The stand-ins see what a stream opens.
  { std::ifstream probe("/proc/self/stat"); }
  EXPECT_EQ(inheritable, std::vector<std::string>{"/proc/self/stat"});
  inheritable.clear();

  const int64_t self = ::getpid();
  EXPECT_TRUE(process_start_ticks(self));
  EXPECT_TRUE(process_parent(self));
  const auto image = read_process_info(self);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->arguments_known);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const PeerCredentials credentials = read_peer_credentials(pair[0]);
  const PeerIdentity identity = IdentityReader{::getppid(), true}.read(credentials);
  EXPECT_EQ(identity.pid, self);
  ::close(pair[0]);
  ::close(pair[1]);
  g_inheritable = nullptr;
  EXPECT_EQ(inheritable, std::vector<std::string>{});
}

}  // namespace
}  // namespace brume::peers
