#include "kernel/runtime/own_stack_thread.h"

#include "kernel/base/allocator_settings.h"
#include "kernel/runtime/recycling.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace quill::runtime {
namespace {

#if !defined(_WIN32)
// The stack size the C library gives its own threads (the soft stack limit, 8 MiB without one).
std::size_t DefaultStackSize() {
  std::size_t size = 0;
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &size);
    pthread_attr_destroy(&defaults);
  }
  return size > 0 ? size : std::size_t{8} << 20;
}
#endif

void* RunBody(void* arg) {
  {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();  // an escaping failure ends the program, as with std::thread
  }
  // The thread's heap goes over to the threads that go on, emptied of the blocks kept for reuse.
  detail::CloseThreadRecycling();
  if (const auto endHeap = quill::util::endThreadHeap) endHeap();
  return nullptr;
}

[[noreturn]] void Fail(int code, const char* what) { throw std::system_error(code, std::generic_category(), what); }

}  // namespace

#if defined(_WIN32)
// Windows keeps no stacks of ended threads: the thread gets the system's stack, freed when it ends,
// and stack_ only marks it joinable.
OwnStackThread::OwnStackThread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (const int code = pthread_create(&id_, nullptr, RunBody, owned.get()); code != 0) Fail(code, "thread");
  owned.release();  // the thread frees it
  stack_ = this;
}
#else
OwnStackThread::OwnStackThread(std::function<void()> body) {
  const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = DefaultStackSize();
  void* mapping = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) Fail(errno, "thread stack");
  const auto unmap = [&] { ::munmap(mapping, guard + size); };
  if (::mprotect(mapping, guard, PROT_NONE) != 0) {
    const int code = errno;
    unmap();
    Fail(code, "thread stack guard");
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char*>(mapping) + guard, size);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const int code = pthread_create(&id_, &attr, RunBody, owned.get());
  pthread_attr_destroy(&attr);
  if (code != 0) {
    unmap();
    Fail(code, "thread");
  }
  owned.release();  // the thread frees it
  stack_ = mapping;
  mapped_ = guard + size;
}
#endif

OwnStackThread::OwnStackThread(OwnStackThread&& other) noexcept
    : id_(other.id_), stack_(std::exchange(other.stack_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

OwnStackThread& OwnStackThread::operator=(OwnStackThread&& other) noexcept {
  if (Joinable()) std::terminate();
  id_ = other.id_;
  stack_ = std::exchange(other.stack_, nullptr);
  mapped_ = std::exchange(other.mapped_, 0);
  return *this;
}

OwnStackThread::~OwnStackThread() {
  if (Joinable()) std::terminate();
}

bool OwnStackThread::IsCurrent() const { return Joinable() && pthread_equal(id_, pthread_self()); }

void OwnStackThread::Join() {
  if (!Joinable()) Fail(EINVAL, "join of no thread");
  if (IsCurrent()) Fail(EDEADLK, "join of the calling thread");
  const int code = pthread_join(id_, nullptr);
  if (code != 0) Fail(code, "thread join");
#if !defined(_WIN32)
  ::munmap(stack_, mapped_);
#endif
  stack_ = nullptr;
  mapped_ = 0;
}

}  // namespace quill::runtime
