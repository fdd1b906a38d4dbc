#include "ombrix/transport/traced_stream.h"

#include "ombrix/logging/log.h"
#include "ombrix/transport/bytes_text.h"

namespace ombrix::transport {

namespace asio = boost::asio;
namespace lg = ombrix::logging;

namespace {
constexpr std::string_view kTarget = "ombrix::-conn_mgr";

std::string ErrorText(const std::exception& error) { return error.what(); }
}  // namespace

asio::awaitable<std::size_t> TracedStream::ReadSome(asio::mutable_buffer buffer) {
  try {
    std::size_t n = co_await inner_->ReadSome(buffer);
    OMBRIX_TRACE(kTarget, "poll_read returned ready ok",
                 {lg::Raw("stream", DebugName()),
                  lg::Raw("data", FormatBytesForLog(std::string_view(static_cast<const char*>(buffer.data()), n)))});
    co_return n;
  } catch (const std::exception& error) {
    OMBRIX_DEBUG(kTarget, "poll_read returned ready err", {lg::Raw("stream", DebugName()), lg::Str("error", ErrorText(error))});
    throw;
  }
}

asio::awaitable<std::size_t> TracedStream::WriteSome(asio::const_buffer buffer) {
  try {
    std::size_t n = co_await inner_->WriteSome(buffer);
    OMBRIX_TRACE(kTarget, "poll_write returned ready ok",
                 {lg::Raw("stream", DebugName()), lg::Num("bytes_written", n),
                  lg::Raw("data", FormatBytesForLog(std::string_view(static_cast<const char*>(buffer.data()), n)))});
    co_return n;
  } catch (const std::exception& error) {
    OMBRIX_DEBUG(kTarget, "poll_write returned ready err", {lg::Raw("stream", DebugName()), lg::Str("error", ErrorText(error))});
    throw;
  }
}

asio::awaitable<void> TracedStream::Flush() {
  try {
    co_await inner_->Flush();
    OMBRIX_TRACE(kTarget, "poll_flush", {lg::Raw("stream", DebugName()), lg::Raw("result", "Ready(Ok(()))")});
  } catch (const std::exception& error) {
    OMBRIX_TRACE(kTarget, "poll_flush", {lg::Raw("stream", DebugName()), lg::Raw("result", "Ready(Err(" + ErrorText(error) + "))")});
    throw;
  }
}

asio::awaitable<void> TracedStream::ShutdownWrite() {
  try {
    co_await inner_->ShutdownWrite();
    OMBRIX_TRACE(kTarget, "poll_shutdown", {lg::Raw("stream", DebugName()), lg::Raw("result", "Ready(Ok(()))")});
  } catch (const std::exception& error) {
    OMBRIX_TRACE(kTarget, "poll_shutdown",
                 {lg::Raw("stream", DebugName()), lg::Raw("result", "Ready(Err(" + ErrorText(error) + "))")});
    throw;
  }
}

}  // namespace ombrix::transport
