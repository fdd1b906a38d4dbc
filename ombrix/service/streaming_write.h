#pragma once
// The intake of StreamingWrite: checks the first message (the metadata), feeds the file writer
// through a bounded queue of chunks (inline chunks, or payloads named by id that travel on the
// special channel or the binary side channel) and answers with exactly one message once the writer
// has finished. The client's protocol mistakes and the writer's failures are answered inside that
// message; only a missing path and an invalid creation policy fail the call.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/transport/serve_transport.h"

namespace ombrix::service {

inline constexpr std::size_t kChunkQueueCapacity = 20;

// Chunks for the writer; a null chunk marks the end of the data. The writer closes the queue when it
// stops taking chunks.
using ChunkQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, transport::SharedBytes)>;

struct WriteTarget {
  std::string path;
  std::int32_t creation_policy = 0;
  bool append = false;
  bool truncate = false;
  bool create_parents = false;
};

// The writer's failure: the operating-system error of its failing step (errno, the Win32 code on
// Windows) and its description.
struct WriterFailure {
  int error_number = 0;
  std::string text;
};
// Bytes written, or the failure.
using WriterOutcome = std::variant<std::uint64_t, WriterFailure>;

// Opens or creates the file at once, then writes every chunk of the queue until its end.
using FileWriter =
    std::function<boost::asio::awaitable<WriterOutcome>(std::shared_ptr<ChunkQueue>, WriteTarget)>;

protocol::StreamResult<protocol::StreamingWriteResponse> StreamingWriteIntake(
    protocol::RequestStream<protocol::StreamingWriteMessage> request, transport::BinaryChannel channel,
    FileWriter writer);

}  // namespace ombrix::service
