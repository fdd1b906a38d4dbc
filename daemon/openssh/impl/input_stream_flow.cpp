#include "daemon/openssh/impl/input_stream_flow.h"

#include "applib/logger/logger.h"
#include "daemon/openssh/impl/platform/pipe_reader.h"
#include "kernel/base/utf8.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/job.h"


namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;

std::string decodeUtf8Lossy(const std::vector<uint8_t>& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = quill::util::Utf8SequenceLength(text);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

InputStreamRepeatableFlow::InputStreamRepeatableFlow(const rt::Scope& scope, std::string name, int fd) {
  auto bytes = bytes_;
  auto lines = lines_;
  auto reader = [bytes, lines, name, fd]() -> rt::Task<void> {
    static const auto log = app::logger::Companion::instance();
    log->debug(name + ": starting listening for input");
    platform::PipeReader stream(fd);
    std::vector<uint8_t> buffer(8192);
    std::vector<uint8_t> line;
    std::exception_ptr failure;
    try {
      while (stream.isOpen()) {
        const size_t n = co_await stream.readSome(buffer);
        if (n == 0) break;
        auto chunk = std::make_shared<const std::vector<uint8_t>>(buffer.begin(), buffer.begin() + static_cast<long>(n));
        co_await bytes.onNext(chunk);
        for (size_t i = 0; i < n; ++i) {
          const uint8_t b = (*chunk)[i];
          if (b == '\n' || (b == '\r' && i + 1 < n && (*chunk)[i + 1] == '\n')) {
            if (b == '\r') ++i;
            co_await lines.onNext(decodeUtf8Lossy(line));
            line.clear();
          } else {
            line.push_back(b);
          }
        }
      }
      if (!line.empty()) co_await lines.onNext(decodeUtf8Lossy(line));
    } catch (...) {
      failure = std::current_exception();
    }
    stream.close();
    log->debug(name + ": finishing listening for input");
    auto finish = [bytes, lines]() -> rt::Task<void> {
      co_await bytes.onFinish();
      co_await lines.onFinish();
    };
    co_await rt::WithContext(rt::NonCancellable(), finish);
    if (failure) std::rethrow_exception(failure);
  };
  job_ = scope.Launch(reader);
}

}  // namespace app::daemon::openssh::impl
