#include "daemon/openssh/impl/process_io.h"

#include "daemon/openssh/impl/input_stream_flow.h"
#include "daemon/openssh/impl/listener.h"
#include "daemon/openssh/impl/platform/pipe_reader.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/scope.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;

std::string randomUuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

rt::Task<std::string> readAllText(int fd) {
  if (fd < 0) co_return std::string();
  platform::PipeReader stream(fd);
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> buffer(8192);
  while (const size_t n = co_await stream.readSome(buffer)) {
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
  }
  co_return decodeUtf8Lossy(bytes);
}

rt::Task<CollectedOutput> collectOutput(std::shared_ptr<ChildProcess> child) {
  const int out = child->takeOutput();
  const int err = child->takeErrorOutput();
  auto all = [child, out, err](rt::Scope scope) -> rt::Task<CollectedOutput> {
    auto readOut = [out]() -> rt::Task<std::string> { co_return co_await readAllText(out); };
    auto readErr = [err]() -> rt::Task<std::string> { co_return co_await readAllText(err); };
    auto wait = [child]() -> rt::Task<int32_t> { co_return co_await child->awaitExit(); };
    auto output = scope.Async(readOut);
    auto errorOutput = scope.Async(readErr);
    auto exit = scope.Async(wait);
    CollectedOutput collected;
    collected.output = co_await output.Await();
    collected.errorOutput = co_await errorOutput.Await();
    collected.exitCode = co_await exit.Await();
    co_return collected;
  };
  co_return co_await rt::CoroutineScope(all);
}

}  // namespace app::daemon::openssh::impl
