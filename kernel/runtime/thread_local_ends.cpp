// With mingw-w64's GCC, thread-local variables live in blocks that the compiler's emulated TLS
// allocates per thread and frees from a pthread key destructor, and the destructors of thread-local
// objects run from another key's destructor (the C++ library's). winpthreads runs key destructors in
// the order the keys were made, and the TLS key is made at the first access to any thread-local
// variable, before the first such object registers its destructor: so on a thread that ends, every
// thread-local object (a pool worker's name, its cache of recycled blocks) was destroyed in memory
// already freed, reading the heap's own links as its fields and freeing them. Registering one
// destructor before main, ahead of any thread-local access, makes the C++ library's key first, so
// thread-local objects are destroyed while their storage is still there.
#if defined(_WIN32) && defined(__GNUC__)

extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso);

namespace quill::runtime::detail {
namespace {

char placeholder;

void Nothing(void*) {}

// The smallest priority a program may use, so that it runs before any ordinary static initializer.
__attribute__((constructor(101))) void DestroyThreadLocalsBeforeTheirStorage() {
  __cxa_thread_atexit(Nothing, &placeholder, nullptr);
}

}  // namespace
}  // namespace quill::runtime::detail

// Referenced by the library's link options, so that every program of the runtime links this file.
extern "C" const char velmora_thread_local_ends = 0;

#endif
