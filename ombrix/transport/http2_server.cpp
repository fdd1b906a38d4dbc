#include "ombrix/transport/http2_server.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ombrix/logging/log.h"
#include "ombrix/transport/connection_loops.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define OMBRIX_POISON(ptr, size) ASAN_POISON_MEMORY_REGION(ptr, size)
#define OMBRIX_UNPOISON(ptr, size) ASAN_UNPOISON_MEMORY_REGION(ptr, size)
#else
#define OMBRIX_POISON(ptr, size) ((void)(ptr), (void)(size))
#define OMBRIX_UNPOISON(ptr, size) ((void)(ptr), (void)(size))
#endif

namespace ombrix::transport {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kClientPrefaceSize = 24;
// Bytes the socket did not take wait here for the writer task; past this the session holds back
// further frames until they are written.
constexpr std::size_t kMaxPendingWrite = 1 << 20;
// The read buffer starts small, so that idle connections cost little, grows while reads fill it,
// and goes back to the small size after a read that left most of it empty (the burst is over).
constexpr std::size_t kInitialReadBuffer = 4096;
constexpr std::size_t kMaxReadBuffer = 65536;
// One session send's frames go out in one gathered write: payload slices at least this long are
// written from where they lie (their strings kept until then), shorter pieces are copied.
constexpr std::size_t kReferenceFrom = 1024;
// A batch this large is written at once, from inside the session's send.
constexpr std::size_t kMaxBatch = 256 * 1024;
// Queued body bytes of a call that are flushed at once instead of with the rest of its answer.
constexpr std::size_t kFlushAtOnce = 65536;
// Capacity of the copy buffer kept between batches.
constexpr std::size_t kKeptBatchCopy = 4096;
// Buffers one gathered write takes (Asio passes at most this many to the system).
constexpr std::size_t kMaxGather = 64;
// Regular header fields a request usually has (a gRPC client sends four or five).
constexpr std::size_t kUsualRequestFields = 8;
// Reads taken without waiting after one that completed a request, before its call starts.
constexpr int kMaxReadsBeforeCalls = 4;
// Streams the server may reset for the client's protocol errors before it closes the connection.
constexpr std::size_t kMaxProtocolResets = 1024;

asio::awaitable<void> ThrowIfCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Header blocks of a response are short: these stay on the stack.
using NvArray = boost::container::small_vector<nghttp2_nv, 12>;

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

NvArray ToNv(const Metadata& fields) {
  NvArray nva;
  for (const auto& [name, value] : fields) nva.push_back(Nv(name, value));
  return nva;
}

NvArray ResponseNv(std::span<const HeaderView> fields) {
  NvArray nva;
  nva.push_back(Nv(":status", "200"));
  for (const auto& [name, value] : fields) nva.push_back(Nv(name, value));
  return nva;
}

// nghttp2's allocations for one session. The small blocks a call takes (its stream, its frames,
// the copies of its header fields) go back to a free list of their size once nghttp2 frees them,
// so that the next call takes them again instead of going through malloc several times. Larger
// blocks go to malloc at once; at most kKeptSessionBytes of free blocks are kept per connection,
// and none before its first call (a connection that stays idle keeps nothing of its set-up).
// Under the address sanitizer a free block is poisoned until it is taken again.
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  ~SessionMemory() {
    for (Block* block : free_) {
      while (block) std::free(std::exchange(block, block->next));
    }
  }

  nghttp2_mem Interface() { return {this, &Malloc, &Free, &Calloc, &Realloc}; }
  // From now on freed blocks are kept for the next ones.
  void StartKeeping() { keeping_ = true; }

 private:
  static constexpr std::size_t kSmallest = 64;
  static constexpr std::size_t kClasses = 5;  // blocks of 64 to 1024 bytes, header included
  static constexpr std::size_t kLarge = kClasses;
  static constexpr std::size_t kKeptSessionBytes = 16384;
  // Before the bytes handed out: their class, and the size asked for when the block is large.
  struct alignas(std::max_align_t) Header {
    std::size_t size_class;
    std::size_t large_size;
  };
  union Block {
    Header header;
    Block* next;  // while the block is free
  };

  static std::size_t ClassBytes(std::size_t size_class) { return kSmallest << size_class; }
  static Header* HeaderOf(void* ptr) { return static_cast<Header*>(ptr) - 1; }
  static std::size_t Capacity(const Header& header) {
    return header.size_class == kLarge ? header.large_size : ClassBytes(header.size_class) - sizeof(Header);
  }

  void* Take(std::size_t size) {
    std::size_t size_class = 0;
    while (size_class < kClasses && ClassBytes(size_class) - sizeof(Header) < size) ++size_class;
    Block* block;
    if (size_class < kClasses && free_[size_class]) {
      block = std::exchange(free_[size_class], free_[size_class]->next);
      kept_ -= ClassBytes(size_class);
      OMBRIX_UNPOISON(&block->header + 1, ClassBytes(size_class) - sizeof(Header));
    } else {
      const std::size_t bytes = size_class < kClasses ? ClassBytes(size_class) : sizeof(Header) + size;
      block = static_cast<Block*>(std::malloc(bytes));
      if (!block) return nullptr;
    }
    block->header = {size_class, size};
    return &block->header + 1;
  }
  void Give(void* ptr) {
    if (!ptr) return;
    auto* block = reinterpret_cast<Block*>(HeaderOf(ptr));
    const std::size_t size_class = block->header.size_class;
    if (size_class == kLarge || !keeping_ || kept_ + ClassBytes(size_class) > kKeptSessionBytes) {
      std::free(block);
      return;
    }
    kept_ += ClassBytes(size_class);
    OMBRIX_POISON(&block->header + 1, ClassBytes(size_class) - sizeof(Header));
    block->next = free_[size_class];
    free_[size_class] = block;
  }
  void* Resize(void* ptr, std::size_t size) {
    if (!ptr) return Take(size);
    const std::size_t capacity = Capacity(*HeaderOf(ptr));
    if (size <= capacity) return ptr;
    void* moved = Take(size);
    if (!moved) return nullptr;
    std::memcpy(moved, ptr, capacity);
    Give(ptr);
    return moved;
  }

  static void* Malloc(size_t size, void* user) { return static_cast<SessionMemory*>(user)->Take(size); }
  static void Free(void* ptr, void* user) { static_cast<SessionMemory*>(user)->Give(ptr); }
  static void* Calloc(size_t count, size_t size, void* user) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* ptr = static_cast<SessionMemory*>(user)->Take(count * size);
    if (ptr) std::memset(ptr, 0, count * size);
    return ptr;
  }
  static void* Realloc(void* ptr, size_t size, void* user) { return static_cast<SessionMemory*>(user)->Resize(ptr, size); }

  std::array<Block*, kClasses> free_{};
  std::size_t kept_ = 0;
  bool keeping_ = false;
};

}  // namespace

asio::awaitable<void> Notifier::Wait() {
  if (notified_) {
    notified_ = false;
  } else {
    if (!waiter_) waiter_.emplace(co_await asio::this_coro::executor, 1);
    waiting_ = true;
    boost::system::error_code ec;
    co_await waiter_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    waiting_ = false;
  }
  co_await ThrowIfCancelled();
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  // `executor` runs one handler at a time: a connection loop or a strand.
  Http2Connection(asio::any_io_executor executor, ByteStreamPtr stream, CallHandler handler, Http2Settings settings)
      : executor_(std::move(executor)),
        stream_(std::move(stream)),
        handler_(std::move(handler)),
        settings_(settings) {}

  ~Http2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  const asio::any_io_executor& executor() const { return executor_; }

  asio::awaitable<void> Run();

  // Thread-safe: starts the graceful drain on the connection's executor. The wake-ups posted to the
  // connection hold it weakly: one that is never run (its context went down first) keeps nothing.
  void RequestShutdown() {
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->StartShutdown();
    });
  }
  // Thread-safe: ends the connection now, whatever its calls and its peer are doing.
  void CloseNow() {
    asio::post(executor_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->close_now_ = true;
      self->forced_ = true;
      self->read_cancel_.emit(asio::cancellation_type::terminal);
      self->write_cancel_.emit(asio::cancellation_type::terminal);
      self->KickWriter();
    });
  }

  // Used by CallStream, on the connection's executor.
  void SubmitResponse(CallStream& stream, std::span<const HeaderView> headers, bool with_body);
  // `answer_complete`: the call has queued the last of its answer.
  void ResumeData(CallStream& stream, bool answer_complete = false) {
    if (stream.data_deferred_ && session_ && !stream.closed_) {
      stream.data_deferred_ = false;
      nghttp2_session_resume_data(session_, stream.id_);
    }
    // A large body goes out now, while the call prepares what follows; small pieces wait for the
    // rest of the answer.
    if (stream.out_buffered_ >= kFlushAtOnce) {
      Flush();
    } else {
      FlushSoon(answer_complete);
    }
  }
  // A whole answer is written at once when no other call is open; with other calls open it waits
  // for the flush that follows the code running now, so that the answers that are ready meanwhile
  // share one write.
  void FlushSoon(bool answer_complete) {
    if (answer_complete && streams_.size() <= 1) {
      FlushLoneAnswer();
    } else {
      ScheduleFlush();
    }
  }
  // The one open call's answer is written before its task ends, also when the read being handled
  // started the call (nghttp2 has returned by then): the client gets it before the call's teardown.
  void FlushLoneAnswer() {
    if (!starting_calls_ || in_session_ != 1) {
      Flush();
      return;
    }
    --in_session_;
    Flush();
    ++in_session_;
  }
  // Calls with a deadline, by deadline: the connection's one timer waits for the earliest. A call
  // that ends leaves the order at once; the timer set for it wakes once for nothing and waits for
  // the next.
  void AddDeadline(CallStream& stream) {
    deadlines_.insert(stream);
    ArmDeadlineTimer();
  }
  void DropDeadline(CallStream& stream) {
    if (stream.deadline_hook_.is_linked()) deadlines_.erase(deadlines_.iterator_to(stream));
  }
  void Consume(std::int32_t id, std::size_t size) {
    if (session_ && size > 0) nghttp2_session_consume(session_, id, size);
    ScheduleFlush();
  }
  void ResetStream(std::int32_t id, std::uint32_t error) {
    if (session_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error);
    ScheduleFlush();
  }
  void KickWriter() { writer_wake_.Notify(); }
  const Http2Settings& settings() const { return settings_; }

 private:
  bool SessionDone() const {
    if (close_now_ || !session_) return true;
    if (shutdown_started_ && !final_goaway_sent_) return false;
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
  }
  void StartShutdown();
  void StartCall(const std::shared_ptr<CallStream>& stream);
  // The call's task, then its end: its deadline dropped, its stream reset if it left no answer.
  static asio::awaitable<void> RunCall(asio::awaitable<void> call, std::shared_ptr<CallStream> stream);
  void EndCall(CallStream& stream, std::exception_ptr failure);
  // Starts the calls whose request head the last read completed, in the order of their heads.
  void StartHeldCalls();
  void ArmDeadlineTimer();
  void ExpireDeadlines();
  void EndBody(CallStream& stream) {
    stream.body_ended_ = true;
    stream.body_ready_.Notify();
  }
  // The open streams are found through nghttp2's own table, where each carries its CallStream.
  CallStream* Find(std::int32_t id) {
    return session_ ? static_cast<CallStream*>(nghttp2_session_get_stream_user_data(session_, id)) : nullptr;
  }
  void AddStream(std::shared_ptr<CallStream> stream) {
    stream->table_slot_ = streams_.size();
    nghttp2_session_set_stream_user_data(session_, stream->id_, stream.get());
    streams_.push_back(std::move(stream));
  }
  // The stream leaves the open streams; returns the connection's hold on it.
  std::shared_ptr<CallStream> RemoveStream(CallStream& stream) {
    if (session_) nghttp2_session_set_stream_user_data(session_, stream.id_, nullptr);
    const std::size_t slot = stream.table_slot_;
    std::shared_ptr<CallStream> removed = std::move(streams_[slot]);
    if (slot + 1 != streams_.size()) {
      streams_[slot] = std::move(streams_.back());
      streams_[slot]->table_slot_ = slot;
    }
    streams_.pop_back();
    return removed;
  }
  // Runs the session's send here and now: frames go straight to the socket while it takes them.
  void Flush();
  // A flush once the code running now has queued all it will (one write for a call's head, body
  // and trailers).
  void ScheduleFlush() {
    if (flush_scheduled_ || !session_) return;
    if (in_session_ > 0) {  // the running read or flush sends once it is done
      flush_wanted_ = true;
      return;
    }
    flush_scheduled_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->flush_scheduled_ = false;
        self->Flush();
      }
    });
  }
  // Whether the session may hand over more frames now (false while too many bytes wait).
  bool TakesFrames() const { return pending_.size() < kMaxPendingWrite; }
  // Adds a piece to the batch; a `stable` one stays where it is until the batch is written.
  void Append(asio::const_buffer piece, bool stable);
  // Writes the batch; what the socket does not take joins the bytes that wait for the writer task.
  void WriteBatch();
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
  void InitSession();

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  // DATA frames as large as the client allows, not only 16 KiB.
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window,
                            uint32_t remote_max_frame_size, void*) {
    return std::min<ssize_t>({session_window, stream_window, static_cast<ssize_t>(remote_max_frame_size)});
  }
  static ssize_t ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void* user);
  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t length, int flags, void* user);
  static int OnSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                        nghttp2_data_source* source, void* user);

  asio::any_io_executor executor_;
  ByteStreamPtr stream_;
  CallHandler handler_;
  Http2Settings settings_;
  SessionMemory session_memory_;  // outlives the session, which is deleted before the members
  nghttp2_session* session_ = nullptr;
  std::vector<std::shared_ptr<CallStream>> streams_;  // open, in no order
  std::vector<std::shared_ptr<CallStream>> held_calls_;  // request heads complete, calls not started yet
  Notifier writer_wake_;
  Notifier writer_exit_;
  asio::cancellation_signal read_cancel_;
  asio::cancellation_signal write_cancel_;
  bool forced_ = false;  // closed by CloseNow: the peer is not waited for
  std::size_t received_ = 0;
  bool preface_done_ = false;
  bool reading_done_ = false;
  bool writer_done_ = false;
  bool close_now_ = false;
  bool shutdown_started_ = false;
  bool final_goaway_sent_ = false;
  std::size_t protocol_resets_ = 0;
  bool calm_down_ = false;
  // Writing: bytes the socket did not take, whether the writer task is writing them, whether the
  // session is inside nghttp2 (a flush asked for then runs when it returns).
  std::string pending_;
  bool draining_ = false;
  int in_session_ = 0;
  bool starting_calls_ = false;  // the read loop starts the calls its read completed
  std::size_t calls_started_last_ = 0;  // by the last read that started any
  // Streams closed while the session ran; released once their frames are written.
  std::vector<std::shared_ptr<CallStream>> closed_streams_;
  bool flush_wanted_ = false;
  bool flush_scheduled_ = false;
  // The batch: segments in order, each copied (into batch_copy_) or referring to bytes held elsewhere.
  struct BatchSegment {
    const char* external;  // nullptr: batch_copy_ from `offset`
    std::size_t offset;
    std::size_t size;
  };
  std::vector<BatchSegment> batch_;
  std::string batch_copy_;
  std::vector<OutPiece> batch_held_;  // the pieces referred segments point into
  std::size_t batch_bytes_ = 0;
  std::vector<asio::const_buffer> pieces_;
  struct ByDeadline {
    bool operator()(const CallStream& a, const CallStream& b) const { return a.deadline_at_ < b.deadline_at_; }
  };
  boost::intrusive::multiset<CallStream,
                             boost::intrusive::member_hook<CallStream, decltype(CallStream::deadline_hook_),
                                                           &CallStream::deadline_hook_>,
                             boost::intrusive::compare<ByDeadline>, boost::intrusive::constant_time_size<false>>
      deadlines_;
  std::optional<asio::steady_timer> deadline_timer_;
  // What the timer waits for; max while it waits for nothing.
  std::chrono::steady_clock::time_point timer_expiry_ = std::chrono::steady_clock::time_point::max();
};

// ---- CallStream ----

namespace {

constexpr std::size_t kCompactOutPieces = 64;

}  // namespace

CallStream::CallStream(std::shared_ptr<Http2Connection> connection, std::int32_t id)
    : connection_(std::move(connection)), id_(id) {}

CallStream::~CallStream() = default;

std::string CallStream::TakeBody() {
  std::string taken = std::move(body_);
  body_.clear();
  if (!closed_) connection_->Consume(id_, taken.size());
  return taken;
}

void CallStream::DiscardBody() {
  discard_body_ = true;
  const std::size_t unread = body_.size();
  body_.clear();
  body_.shrink_to_fit();
  if (!closed_) connection_->Consume(id_, unread);
}

void CallStream::SendHeaders(std::span<const HeaderView> headers) {
  if (headers_sent_ || finished_) return;
  headers_sent_ = true;
  if (!closed_) connection_->SubmitResponse(*this, headers, true);
}

bool CallStream::has_send_room() const {
  return closed_ || out_buffered_ < connection_->settings().max_buffered_response;
}

void CallStream::QueueData(std::string bytes) {
  if (closed_ || finished_ || bytes.empty()) return;
  Queue(OutPiece{std::move(bytes), {}, nullptr});
}

void CallStream::QueueData(std::string_view run, std::shared_ptr<const void> owner) {
  if (closed_ || finished_ || run.empty()) return;
  Queue(OutPiece{{}, run, std::move(owner)});
}

void CallStream::Queue(OutPiece piece) {
  out_buffered_ += piece.view().size();
  if (out_head_ >= kCompactOutPieces && out_head_ * 2 >= out_.size()) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_head_));
    out_head_ = 0;
  }
  out_.push_back(std::move(piece));
  connection_->ResumeData(*this);
}

void CallStream::SendTrailers(Metadata trailers) {
  if (finished_) return;
  finished_ = true;
  pending_trailers_ = std::move(trailers);
  if (!closed_) connection_->ResumeData(*this, true);
}

void CallStream::SendHeadersOnly(const Metadata& headers) {
  if (finished_ || headers_sent_) return;
  headers_sent_ = true;
  finished_ = true;
  boost::container::small_vector<HeaderView, 8> views(headers.begin(), headers.end());
  if (!closed_) connection_->SubmitResponse(*this, views, false);
}

void CallStream::SetDeadline(std::chrono::nanoseconds timeout, std::function<void(CallStream&)> on_expiry) {
  using Clock = std::chrono::steady_clock;
  if (deadline_set_) return;
  deadline_set_ = true;
  const auto now = Clock::now();
  // A timeout beyond the clock's range is a deadline never reached.
  deadline_at_ = timeout >= Clock::time_point::max() - now
                     ? Clock::time_point::max()
                     : now + std::chrono::duration_cast<Clock::duration>(timeout);
  on_expiry_ = std::move(on_expiry);
  connection_->AddDeadline(*this);
}

void CallStream::CancelCall() { cancel_.emit(asio::cancellation_type::terminal); }

// ---- Http2Connection ----

void Http2Connection::SubmitResponse(CallStream& stream, std::span<const HeaderView> headers, bool with_body) {
  auto nva = ResponseNv(headers);
  nghttp2_data_provider provider{};
  provider.read_callback = &Http2Connection::ReadData;
  nghttp2_submit_response(session_, stream.id_, nva.data(), nva.size(), with_body ? &provider : nullptr);
  FlushSoon(!with_body);
}

void Http2Connection::ArmDeadlineTimer() {
  if (deadlines_.empty()) return;
  const auto earliest = deadlines_.begin()->deadline_at_;
  // A wait for an earlier time arms the timer again when it ends; a deadline never reached needs none.
  if (earliest >= timer_expiry_ || earliest == std::chrono::steady_clock::time_point::max()) return;
  if (!deadline_timer_) deadline_timer_.emplace(executor_);
  timer_expiry_ = earliest;
  deadline_timer_->expires_at(earliest);  // the former wait ends with operation_aborted
  deadline_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->ExpireDeadlines();
  });
}

void Http2Connection::ExpireDeadlines() {
  timer_expiry_ = std::chrono::steady_clock::time_point::max();
  const auto now = std::chrono::steady_clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->deadline_at_ <= now) {
    auto stream = deadlines_.begin()->shared_from_this();
    deadlines_.erase(deadlines_.begin());
    if (stream->headers_sent_ || stream->finished_ || stream->closed_) continue;
    auto on_expiry = std::move(stream->on_expiry_);
    on_expiry(*stream);
  }
  ArmDeadlineTimer();
}

ssize_t Http2Connection::ReadData(nghttp2_session* session, int32_t stream_id, uint8_t*, size_t length,
                                  uint32_t* data_flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto stream = self->Find(stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (stream->out_buffered_ == 0 && !stream->pending_trailers_) {
    stream->data_deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t take = std::min(length, stream->out_buffered_);
  // The frame that takes the last bytes of a finished answer ends it: its trailers follow at once,
  // with no further turn of the stream.
  if (stream->pending_trailers_ && take == stream->out_buffered_) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!stream->pending_trailers_->empty()) {
      *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nva = ToNv(*stream->pending_trailers_);
      nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
    }
  }
  // The payload is written from the queued pieces by OnSendData, without a copy into nghttp2.
  if (take > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(take);
}

int Http2Connection::OnSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                                nghttp2_data_source*, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto* stream = self->Find(frame->hd.stream_id);
  if (!stream || stream->out_buffered_ < length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (!self->TakesFrames()) return NGHTTP2_ERR_WOULDBLOCK;
  self->Append(asio::const_buffer(framehd, 9), false);
  // Long pieces are referred to, and kept until the batch is written once fully taken.
  std::size_t left = length;
  while (left > 0) {
    OutPiece& front = stream->out_[stream->out_head_];
    const std::string_view bytes = front.view();
    std::size_t take = std::min(left, bytes.size() - stream->out_offset_);
    const bool stable = bytes.size() >= kReferenceFrom;
    self->Append(asio::const_buffer(bytes.data() + stream->out_offset_, take), stable);
    left -= take;
    stream->out_offset_ += take;
    if (stream->out_offset_ == bytes.size()) {
      if (stable) {
        self->batch_held_.push_back(std::move(front));
      } else {
        front = OutPiece{};
      }
      ++stream->out_head_;
      stream->out_offset_ = 0;
    }
  }
  if (self->close_now_) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if (stream->out_head_ == stream->out_.size()) {
    stream->out_.clear();
    stream->out_head_ = 0;
  }
  stream->out_buffered_ -= length;
  if (stream->out_buffered_ < self->settings_.max_buffered_response) stream->out_space_.Notify();
  return 0;
}

ssize_t Http2Connection::OnSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (!self->TakesFrames()) return NGHTTP2_ERR_WOULDBLOCK;
  self->Append(asio::const_buffer(data, length), false);
  if (self->close_now_) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(length);
}

void Http2Connection::Append(asio::const_buffer piece, bool stable) {
  const char* data = static_cast<const char*>(piece.data());
  if (stable) {
    batch_.push_back({data, 0, piece.size()});
  } else if (!batch_.empty() && !batch_.back().external) {
    batch_.back().size += piece.size();  // the copied bytes so far end the batch: one segment
    batch_copy_.append(data, piece.size());
  } else {
    batch_.push_back({nullptr, batch_copy_.size(), piece.size()});
    batch_copy_.append(data, piece.size());
  }
  batch_bytes_ += piece.size();
  if (batch_bytes_ >= kMaxBatch) WriteBatch();
}

void Http2Connection::WriteBatch() {
  if (batch_.empty()) return;
  auto& pieces = pieces_;
  pieces.clear();
  for (const auto& segment : batch_)
    pieces.emplace_back(segment.external ? segment.external : batch_copy_.data() + segment.offset, segment.size);
  std::size_t first = 0;  // pieces before it are written; pieces[first] is trimmed to what is left
  while (first < pieces.size() && pending_.empty() && !draining_ && !close_now_) {
    const auto offered = std::span(pieces).subspan(first, std::min(kMaxGather, pieces.size() - first));
    boost::system::error_code ec;
    std::size_t written = stream_->TryWrite(offered, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      OMBRIX_DEBUG("ombrix::-grpc", "connection write failed", {::ombrix::logging::Str("error", ec.message())});
      close_now_ = true;
    }
    if (ec) break;
    const bool took_all = written == asio::buffer_size(offered);
    for (; first < pieces.size() && written >= pieces[first].size(); ++first) written -= pieces[first].size();
    if (written > 0) pieces[first] += written;
    if (!took_all) break;  // the socket is full
  }
  if (!close_now_) {
    for (std::size_t i = first; i < pieces.size(); ++i)
      pending_.append(static_cast<const char*>(pieces[i].data()), pieces[i].size());
  }
  batch_.clear();
  batch_held_.clear();
  batch_bytes_ = 0;
  // An idle connection keeps no large batch buffer.
  if (batch_copy_.capacity() > kKeptBatchCopy) {
    std::string().swap(batch_copy_);
  } else {
    batch_copy_.clear();
  }
}

void Http2Connection::Flush() {
  if (!session_) return;
  if (in_session_ > 0) {
    flush_wanted_ = true;
    return;
  }
  ++in_session_;
  do {
    flush_wanted_ = false;
    if (close_now_) break;
    if (nghttp2_session_send(session_) != 0) {
      close_now_ = true;
      break;
    }
    if (calm_down_ && !shutdown_started_) {
      shutdown_started_ = final_goaway_sent_ = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      flush_wanted_ = true;
    }
  } while (flush_wanted_);
  WriteBatch();
  closed_streams_.clear();
  --in_session_;
  if (!pending_.empty() || reading_done_ || SessionDone()) KickWriter();
}

int Http2Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  self->session_memory_.StartKeeping();
  self->AddStream(std::make_shared<CallStream>(self->shared_from_this(), frame->hd.stream_id));
  return 0;
}

int Http2Connection::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto stream = self->Find(frame->hd.stream_id);
  if (!stream) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), namelen);
  const std::string_view val(reinterpret_cast<const char*>(value), valuelen);
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    stream->trailers_.emplace_back(key, val);
    return 0;
  }
  auto& request = stream->request_;
  if (key == ":method") {
    request.method = val;
  } else if (key == ":path") {
    request.path = val;
  } else if (key == ":scheme") {
    request.scheme = val;
  } else if (key == ":authority") {
    request.authority = val;
  } else if (!key.empty() && key[0] != ':') {
    if (request.headers.empty()) request.headers.reserve(kUsualRequestFields);
    request.headers.emplace_back(key, val);
  }
  return 0;
}

int Http2Connection::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      CallStream* stream = self->Find(frame->hd.stream_id);
      if (!stream) break;
      // The call starts once the whole read is parsed, so that a body that came with its head is
      // there for it to take at once.
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
          !stream->request_started_) {
        stream->request_started_ = true;
        self->held_calls_.push_back(self->streams_[stream->table_slot_]);
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->EndBody(*stream);
      break;
    }
    case NGHTTP2_DATA: {
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (auto stream = self->Find(frame->hd.stream_id)) self->EndBody(*stream);
      }
      break;
    }
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self->shutdown_started_ && !self->final_goaway_sent_) {
        self->final_goaway_sent_ = true;
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                              NGHTTP2_NO_ERROR, nullptr, 0);
      }
      break;
    default:
      break;
  }
  return 0;
}

int Http2Connection::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                                 size_t len, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto stream = self->Find(stream_id);
  if (!stream || stream->discard_body_ || stream->closed_) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  stream->body_.append(reinterpret_cast<const char*>(data), len);
  stream->body_ready_.Notify();
  return 0;
}

int Http2Connection::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
  // Our own resets (a handler that ended without an answer) carry INTERNAL_ERROR; the rest answer
  // the client's protocol errors.
  std::uint32_t code = frame->rst_stream.error_code;
  if (code != NGHTTP2_INTERNAL_ERROR && code != NGHTTP2_NO_ERROR && code != NGHTTP2_CANCEL &&
      ++self->protocol_resets_ > kMaxProtocolResets)
    self->calm_down_ = true;
  return 0;
}

int Http2Connection::OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  CallStream* open = self->Find(stream_id);
  if (!open) return 0;
  auto stream = self->RemoveStream(*open);
  self->closed_streams_.push_back(stream);
  // The batch being built may still refer to the stream's queued pieces.
  if (!self->batch_.empty()) {
    for (auto& piece : stream->out_)
      if (piece.view().size() >= kReferenceFrom) self->batch_held_.push_back(std::move(piece));
  }
  const std::size_t unread = stream->body_.size();
  stream->body_.clear();
  if (unread > 0) nghttp2_session_consume_connection(session, unread);
  stream->closed_ = true;
  if (!stream->finished_) stream->CancelCall();
  stream->body_ready_.Notify();
  stream->out_space_.Notify();
  return 0;
}

void Http2Connection::StartHeldCalls() {
  if (held_calls_.empty()) return;
  auto held = std::move(held_calls_);
  held_calls_.clear();
  for (auto& stream : held) {
    StartCall(stream);
    // Reset in the same read: the call ends at its first wait, as it would have started earlier.
    if (stream->closed_ && !stream->finished_) stream->CancelCall();
  }
  if (held_calls_.empty()) {
    held.clear();
    held_calls_ = std::move(held);  // keeps its capacity for the next read
  }
}

void Http2Connection::StartCall(const std::shared_ptr<CallStream>& stream) {
  asio::co_spawn(executor_, RunCall(handler_(stream), stream),
                 asio::bind_cancellation_slot(stream->cancellation_slot(), asio::detached));
}

asio::awaitable<void> Http2Connection::RunCall(asio::awaitable<void> call, std::shared_ptr<CallStream> stream) {
  std::exception_ptr failure;
  try {
    co_await std::move(call);
  } catch (...) {  // the call's failure is logged by EndCall, which ends its stream either way
    failure = std::current_exception();
  }
  stream->connection_->EndCall(*stream, failure);
  // A call that never waited ends here, within the read that started it: co_spawn would otherwise
  // post the end of its task, one more turn of the loop (and poll of the sockets) after the answer.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

void Http2Connection::EndCall(CallStream& stream, std::exception_ptr failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      if (!stream.closed_) OMBRIX_LOG(::ombrix::logging::Level::Debug, "ombrix::-grpc", "Call ended with a failure",
                                      {::ombrix::logging::Str("error", error.what())});
    }
  }
  DropDeadline(stream);
  // A handler that ends without an answer leaves the client nothing to wait for.
  if (!stream.finished_ && !stream.closed_) ResetStream(stream.id_, NGHTTP2_INTERNAL_ERROR);
}

void Http2Connection::StartShutdown() {
  if (!session_ || reading_done_) return;
  if (!preface_done_) {
    close_now_ = true;
    read_cancel_.emit(asio::cancellation_type::terminal);
    KickWriter();
    return;
  }
  if (shutdown_started_) return;
  shutdown_started_ = true;
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  Flush();
}

void Http2Connection::InitSession() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSend);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, &DataLength);
  nghttp2_session_callbacks_set_send_callback(callbacks, &OnSend);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &OnSendData);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_max_send_header_block_length(option, settings_.max_header_list_size);
  // Resets by the client never close the connection.
  nghttp2_option_set_stream_reset_rate_limit(option, UINT64_MAX, UINT64_MAX);
  nghttp2_mem memory = session_memory_.Interface();
  nghttp2_session_server_new3(&session_, callbacks, this, option, &memory);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(settings_.connection_window_size));
}

asio::awaitable<void> Http2Connection::ReadLoop() {
  std::vector<char> buffer(kInitialReadBuffer);
  for (;;) {
    std::size_t n = co_await stream_->ReadSome(asio::buffer(buffer));
    if (n == 0) {
      if (!preface_done_) OMBRIX_LOG(::ombrix::logging::Level::Debug, "ombrix::-grpc", "connection closed before the client preface");
      co_return;
    }
    received_ += n;
    // Flushes asked for by the callbacks and by the calls started here run at the Flush() below,
    // so that the answers of the calls this read completed go out in one write.
    ++in_session_;
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.data()), n);
    // A client with several calls under way sends them in bursts: the requests that followed at
    // once are read before the calls start, so that their answers go out in one write (the client
    // then takes them in one read). A lone caller's answer does not wait for a read.
    const bool burst = !held_calls_.empty() && (held_calls_.size() > 1 || calls_started_last_ > 1);
    for (int more = 0; burst && rv >= 0 && more < kMaxReadsBeforeCalls; ++more) {
      boost::system::error_code ec;
      const std::size_t arrived = stream_->TryRead(asio::buffer(buffer), ec);
      if (ec || arrived == 0) break;  // a failure or the end is met by the next read
      received_ += arrived;
      rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.data()), arrived);
    }
    starting_calls_ = true;
    if (!held_calls_.empty()) calls_started_last_ = held_calls_.size();
    StartHeldCalls();
    starting_calls_ = false;
    --in_session_;
    if (rv < 0) {
      OMBRIX_LOG(::ombrix::logging::Level::Debug, "ombrix::-grpc", "connection error", {::ombrix::logging::Str("error", nghttp2_strerror(static_cast<int>(rv)))});
      close_now_ = true;
      co_return;
    }
    if (received_ >= kClientPrefaceSize) preface_done_ = true;
    Flush();
    if (SessionDone()) co_return;
    if (n == buffer.size() && buffer.size() < kMaxReadBuffer) {
      buffer.resize(buffer.size() * 2);
    } else if (buffer.size() > kInitialReadBuffer && n < buffer.size() / 4) {
      std::vector<char>(kInitialReadBuffer).swap(buffer);
    }
  }
}

// Writes what the socket did not take at once (all bytes of streams that cannot write without
// waiting), and ends the connection's writing once the session is done.
asio::awaitable<void> Http2Connection::WriteLoop() {
  for (;;) {
    Flush();
    if (!pending_.empty()) {
      std::string bytes = std::move(pending_);
      pending_.clear();
      draining_ = true;
      co_await WriteAll(*stream_, asio::buffer(bytes));
      co_await stream_->Flush();
      draining_ = false;
      continue;
    }
    if (SessionDone() || reading_done_) co_return;
    co_await writer_wake_.Wait();
  }
}

asio::awaitable<void> Http2Connection::Run() {
  auto self = shared_from_this();
  InitSession();
  asio::co_spawn(executor_, WriteLoop(), asio::bind_cancellation_slot(write_cancel_.slot(), [self](std::exception_ptr failure) {
    if (failure) self->close_now_ = true;
    self->writer_done_ = true;
    self->read_cancel_.emit(asio::cancellation_type::terminal);
    self->writer_exit_.Notify();
  }));
  try {
    co_await asio::co_spawn(executor_, ReadLoop(), asio::bind_cancellation_slot(read_cancel_.slot(), asio::use_awaitable));
  } catch (const std::exception& error) {
    if (!close_now_) OMBRIX_LOG(::ombrix::logging::Level::Debug, "ombrix::-grpc", "connection read failed", {::ombrix::logging::Str("error", error.what())});
  }
  reading_done_ = true;
  KickWriter();
  while (!writer_done_) {
    try {
      co_await writer_exit_.Wait();
    } catch (...) {  // cancelled or not, the connection is torn down below only once its writer is done
    }
  }
  // The connection is gone: every call still running is dropped.
  if (deadline_timer_) deadline_timer_->cancel();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& stream : streams) {
    nghttp2_session_set_stream_user_data(session_, stream->id_, nullptr);
    stream->closed_ = true;
    stream->CancelCall();
    stream->body_ready_.Notify();
    stream->out_space_.Notify();
  }
  if (!forced_) {
    try {
      co_await stream_->ShutdownWrite();
    } catch (...) {  // the connection closes either way; a peer that went has nothing to shut
    }
  }
  nghttp2_session_del(session_);
  session_ = nullptr;
  closed_streams_.clear();
  OMBRIX_DEBUG("ombrix::-grpc", "connection closed", {::ombrix::logging::Str("stream", stream_->DebugName())});
  stream_.reset();
}

// ---- serving ----

namespace {

// The connections being served, shared by the accepting task and the connections' own executors.
// A connection is built, listed, run and unlisted on its own executor: on a connection loop, all
// that it allocates is also freed there, and nothing of it passes through the long-lived threads
// of the accepting task (whose allocator caches would otherwise keep its memory).
class OpenConnections : public std::enable_shared_from_this<OpenConnections> {
 public:
  explicit OpenConnections(const asio::any_io_executor& accepting) : accepting_(accepting) {}

  // Counts a connection before it starts on its executor, so that a drain waits for it too.
  void Expect() {
    std::lock_guard lock(mutex_);
    ++open_;
  }

  // On the connection's executor: builds, lists and runs it; a drain already started reaches it. A
  // connection that cannot be built is dropped (its stream closes) and logged: it runs on a loop
  // thread, where an escaping exception would end the agent.
  void Start(asio::any_io_executor executor, ByteStreamPtr stream, CallHandler handler, const Http2Settings& settings) {
    std::shared_ptr<Http2Connection> connection;
    std::list<std::weak_ptr<Http2Connection>>::iterator position;
    bool draining;
    try {
      connection = std::make_shared<Http2Connection>(executor, std::move(stream), std::move(handler), settings);
      std::lock_guard lock(mutex_);
      position = connections_.insert(connections_.end(), connection);
      draining = draining_;
    } catch (const std::exception& error) {
      OMBRIX_LOG(::ombrix::logging::Level::Info, "ombrix::-grpc", "Failed to set up a connection",
                 {::ombrix::logging::Str("error", error.what())});
      connection.reset();
      Closed(std::nullopt);
      return;
    }
    if (draining) connection->RequestShutdown();
    // The connection is held until its run ends.
    asio::co_spawn(executor, connection->Run(), [self = shared_from_this(), position, connection](std::exception_ptr) mutable {
      connection.reset();
      self->Closed(position);
    });
  }

  // Closes every connection still open at once.
  void CloseAllNow() {
    std::vector<std::shared_ptr<Http2Connection>> open;
    {
      std::lock_guard lock(mutex_);
      for (auto& weak : connections_)
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    for (auto& connection : open) connection->CloseNow();
  }

  // Asks every connection, and every one started from now on, to drain.
  void ShutdownAll() {
    std::vector<std::shared_ptr<Http2Connection>> draining;
    {
      std::lock_guard lock(mutex_);
      draining_ = true;
      for (auto& weak : connections_)
        if (auto connection = weak.lock()) draining.push_back(std::move(connection));
    }
    for (auto& connection : draining) connection->RequestShutdown();
  }

  // On the accepting executor: returns once no connection is open.
  asio::awaitable<void> AllClosed() {
    while (open() > 0) co_await all_closed_.Wait();
  }

 private:
  std::size_t open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

  void Closed(std::optional<std::list<std::weak_ptr<Http2Connection>>::iterator> position) {
    bool last;
    {
      std::lock_guard lock(mutex_);
      if (position) connections_.erase(*position);
      last = --open_ == 0;
    }
    if (!last) return;
    ReleaseIdleMemory();
    asio::post(accepting_, [self = shared_from_this()] { self->all_closed_.Notify(); });
  }

  asio::any_io_executor accepting_;
  Notifier all_closed_;  // used on accepting_
  std::mutex mutex_;
  std::list<std::weak_ptr<Http2Connection>> connections_;
  std::size_t open_ = 0;
  bool draining_ = false;
};

}  // namespace

asio::awaitable<void> ServeOneConnection(ByteStreamPtr stream, CallHandler handler, Http2Settings settings) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto connection = std::make_shared<Http2Connection>(strand, std::move(stream), std::move(handler), settings);
  co_await asio::co_spawn(strand, connection->Run(), asio::use_awaitable);
}

asio::awaitable<void> ServeConnections(ConnectionSource& incoming, CallHandler handler, ShutdownSignal shutdown,
                                       Http2Settings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto pool = co_await asio::this_coro::executor;
  asio::any_io_executor accepting = incoming.AcceptingExecutor();
  if (!accepting) accepting = asio::make_strand(pool);
  auto open = std::make_shared<OpenConnections>(accepting);
  bool on_loops = false;  // some connection was served on a connection loop
  bool drained = false;
  co_await asio::co_spawn(
      accepting,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::variant<ByteStreamPtr, std::monostate> next;
          try {
            next = co_await (incoming.Next() || shutdown.Wait());
          } catch (...) {
            open->ShutdownAll();
            throw;
          }
          if (next.index() == 1) {
            open->ShutdownAll();
            asio::steady_timer limit(co_await asio::this_coro::executor, settings.drain_limit);
            auto ended = co_await (open->AllClosed() || limit.async_wait(asio::use_awaitable));
            if (ended.index() == 1) {
              OMBRIX_LOG(::ombrix::logging::Level::Info, "ombrix::-grpc",
                         "Connections still open after the drain time limit are closed");
              open->CloseAllNow();
              co_await open->AllClosed();
            }
            drained = true;
            co_return;
          }
          ByteStreamPtr stream = std::move(std::get<0>(next));
          if (!stream) {
            open->ShutdownAll();
            co_return;
          }
          // A connection on a loop of its own stays there with its calls; others get a strand.
          asio::any_io_executor executor = stream->LoopExecutor();
          if (!executor) {
            executor = asio::make_strand(pool);
          } else {
            on_loops = true;
          }
          open->Expect();
          asio::post(executor, [open, executor, stream = std::move(stream), handler, settings]() mutable {
            open->Start(std::move(executor), std::move(stream), std::move(handler), settings);
          });
        }
      },
      asio::use_awaitable);
  // Back on the caller's executor: the accepting loop may be one of those passed.
  if (drained && on_loops) PassEveryConnectionLoop();
}

asio::awaitable<void> WriteAll(ByteStream& stream, asio::const_buffer bytes) {
  while (bytes.size() > 0) {
    std::size_t n = co_await stream.WriteSome(bytes);
    if (n == 0) throw boost::system::system_error(asio::error::broken_pipe);
    bytes += n;
  }
}

}  // namespace ombrix::transport
