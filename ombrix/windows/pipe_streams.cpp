#include "ombrix/windows/pipe_streams.h"

#include "ombrix/entry/lifecycle/agent_runtime.h"

namespace ombrix::windows {

boost::asio::awaitable<std::variant<std::size_t, WindowsFailure>> PipeReader::ReadSome(std::span<std::uint8_t> buffer) {
  // The call keeps the handle open while it runs, even when the reader goes meanwhile.
  auto read = [calls = calls_, pipe = pipe_, buffer] { return calls->Read(pipe->get(), buffer); };
  co_return co_await lifecycle::RunBlocking(std::move(read));
}

boost::asio::awaitable<std::optional<WindowsFailure>> PipeWriter::WriteAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto write = [calls = calls_, pipe = pipe_, data] { return calls->Write(pipe->get(), data); };
    auto written = co_await lifecycle::RunBlocking(std::move(write));
    if (auto* failure = std::get_if<WindowsFailure>(&written)) co_return *failure;
    const std::size_t count = std::get<std::size_t>(written);
    if (count == 0) co_return WindowsFailure::System(232);  // ERROR_NO_DATA: the pipe is being closed
    data = data.subspan(count);
  }
  co_return std::nullopt;
}

}  // namespace ombrix::windows
