// Stand-ins, in the static deliverable only, for the C library's look-ups through the name-service
// switch and for dlopen: the linker sends every call of the functions below here (--wrap), and they
// fail. In a static executable the originals would load the host's NSS modules or shared objects
// built against another C library. The agent never calls them (host names go through ResolveHost,
// users through the passwd file); only code of the static archives refers to them (OpenSSL's BIO
// address look-up and module loading, c-ares's service names), and none of that runs in the agent.

#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>

extern "C" {

int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = nullptr;
  return EAI_FAIL;
}

hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

servent* __wrap_getservbyname(const char*, const char*) { return nullptr; }

int __wrap_getservbyport_r(int, const char*, servent*, char*, size_t, servent** result) {
  *result = nullptr;
  return ENOENT;
}

void* __wrap_dlopen(const char*, int) { return nullptr; }

}  // extern "C"
