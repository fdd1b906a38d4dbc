// The caching layer in process, on a single-threaded io_context that the tests run until it has
// nothing ready: the request cache, the recorded streams with their producers, resume checks, the
// idle sweep and the client-stream input. Time comes from a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/caching/caching_layer.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix;
using namespace ombrix::service::caching;
using namespace std::chrono_literals;
using transport::Metadata;
using transport::Status;
using transport::StatusCode;
using protocol::TestResponse;

// The tests call the cache and the streams' pieces with typed messages, as a method's typed edge
// does, through these.
template <class R>
asio::awaitable<UnaryOutcome<R>> CachedUnaryCall(std::shared_ptr<UnaryCache> cache, std::size_t method,
                                                 std::optional<RequestId> id, asio::awaitable<UnaryOutcome<R>> computation) {
  // The qualified name picks the library's function; unqualified, it could also mean this
  // template. The answer type travels beside the computation because the cache holds messages
  // without their static type.
  auto outcome = co_await service::caching::CachedUnaryCall(std::move(cache), method, id, kAnswerTypeOf<R>,
                                                            ErasedOutcomeOf<R>(std::move(computation)));
  if (!outcome.ok()) co_return std::move(outcome.status());
  auto& response = outcome.value();
  // The stored message is turned back into R here; an answer of another type has already returned
  // as a status above.
  co_return transport::Response<R>{std::move(response.metadata), *std::move(response.message).template Take<R>(),
                                   std::move(response.extensions)};
}

template <class T>
transport::Response<transport::MessageStream<T>> Replay(StreamTracker& tracker, std::shared_ptr<ServerStreamState> state,
                                                        std::uint64_t position) {
  auto replay = service::caching::Replay(tracker, std::move(state), position);
  return {std::move(replay.metadata), TypedStreamOf<T>(std::move(replay.message)), {}};
}

template <class M>
transport::MessageStream<M> ClientInputStream(std::shared_ptr<InputReceiver> receiver) {
  return TypedStreamOf<M>(ClientInput(std::move(receiver)));
}

// Time stands still between calls to Advance, so ages in the tests are exact to the nanosecond.
class ManualTime final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::time_point(Clock::duration(now_.load())); }
  void Advance(Clock::duration by) { now_ += by.count(); }

 private:
  std::atomic<Clock::rep> now_{Clock::duration(1h).count()};
};

class Caching : public ::testing::Test {
 protected:
  // Runs everything that is ready.
  void Drain() {
    // A context that ran out of work counts as stopped, and poll would then return without running
    // anything that was spawned since.
    io.restart();
    io.poll();
  }
  // Starts `task` on the context and returns a slot that stays empty until it finishes, so an
  // empty slot after Drain means the task is still waiting. Nothing of the task runs before the
  // next Drain.
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, Optionally(std::move(task)), [result](std::exception_ptr failure, std::optional<T> value) {
      // Thrown out of poll, so an escaped exception surfaces in the test's Drain and does not pass
      // for an unfinished task.
      if (failure) std::rethrow_exception(failure);
      *result = std::move(value);
    });
    return result;
  }

  asio::io_context io;
  std::shared_ptr<ManualTime> clock = std::make_shared<ManualTime>();
};

// ---- request metadata

TEST(RequestMetadata, RequestIdValues) {
  // A row with an id expects success; a row without one expects `failure` as the exact message.
  struct Case {
    std::string value;
    std::optional<std::uint64_t> id;
    std::string failure;
  };
  const std::string u64 = "x-request-id must be a valid u64";
  // Accepted are decimal digits with at most one leading plus and any number of leading zeros, up
  // to 18446744073709551615; one more overflows and is refused. The last two rows, an accented
  // letter and the delete character, expect the UTF-8 message, while a tab gets the number
  // message.
  for (const Case& c : std::vector<Case>{{"42", 42, ""},
                                         {"+42", 42, ""},
                                         {"0042", 42, ""},
                                         {std::string(20, '0') + "42", 42, ""},
                                         {"18446744073709551615", UINT64_MAX, ""},
                                         {"18446744073709551616", std::nullopt, u64},
                                         {"-42", std::nullopt, u64},
                                         {" 42", std::nullopt, u64},
                                         {"4\t2", std::nullopt, u64},
                                         {"42a", std::nullopt, u64},
                                         {"", std::nullopt, u64},
                                         {"+", std::nullopt, u64},
                                         {"++1", std::nullopt, u64},
                                         {"0x10", std::nullopt, u64},
                                         {"4\xc3\xa9", std::nullopt, "x-request-id must be valid UTF-8"},
                                         {"4\x7f", std::nullopt, "x-request-id must be valid UTF-8"}}) {
    auto id = RequestIdFromMetadata({{"x-request-id", c.value}});
    if (c.id) {
      ASSERT_TRUE(id.ok()) << c.value;
      EXPECT_EQ(id.value().value, *c.id) << c.value;
    } else {
      ASSERT_FALSE(id.ok()) << c.value;
      EXPECT_EQ(id.status(), Status(StatusCode::kInvalidArgument, c.failure)) << c.value;
    }
  }
  EXPECT_EQ(RequestIdFromMetadata({}).status().message, "x-request-id header required for idempotency");
  // Only the first value counts.
  EXPECT_FALSE(OptionalRequestId({{"x-request-id", "x"}, {"x-request-id", "7"}}));
}

TEST(RequestMetadata, ResumePosition) {
  // Unlike the request id, a missing resume header is no error: the result is ok and holds no
  // position. A header that is present but empty is refused.
  EXPECT_FALSE(StreamResumeFromMetadata({}).value().has_value());
  EXPECT_EQ(*StreamResumeFromMetadata({{"x-stream-resume-from", "+7"}}).value(), 7u);
  EXPECT_EQ(StreamResumeFromMetadata({{"x-stream-resume-from", ""}}).status().message,
            "x-stream-resume-from must be a valid u64");
  EXPECT_EQ(StreamResumeFromMetadata({{"x-stream-resume-from", "\xff"}}).status().message,
            "x-stream-resume-from must be valid UTF-8");
  EXPECT_EQ(RequireArgument(std::optional<int>(), "path").status(),
            Status(StatusCode::kInvalidArgument, "Required argument: path"));
}

// ---- unary cache

// A computation that counts its runs and answers once `gate` is set.
struct CountedWork {
  // Run reads both pointers through `this`, so the object must outlive its coroutines; the tests
  // keep it on their stack until the last Drain.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<lifecycle::Event> gate = std::make_shared<lifecycle::Event>();

  asio::awaitable<UnaryOutcome<TestResponse>> Run(std::string data) {
    // An awaitable does not start until it is awaited, so a call answered from the cache leaves
    // the count as it was even though Run was called to build its argument.
    int run = ++*runs;
    co_await gate->Wait();
    TestResponse response;
    response.response_data = data;
    // The run's number goes into the answer, so two equal messages show that they came from the
    // same run.
    response.request_received_at = static_cast<std::uint64_t>(run);
    co_return transport::Response<TestResponse>{{}, response, {}};
  }
};

TEST_F(Caching, ConcurrentCallsWithOneIdRunOnce) {
  auto cache = UnaryCache::Create({}, clock);
  CountedWork work;
  auto first = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{5}, work.Run("a")));
  // Joins the first call, which is still waiting at the gate; its own computation, with "b", is
  // never started.
  auto second = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{5}, work.Run("b")));
  Drain();
  EXPECT_EQ(*work.runs, 1);
  work.gate->Set();
  Drain();
  ASSERT_TRUE(*first && *second);
  EXPECT_EQ((*first)->value().message, (*second)->value().message);
  // A retry after completion takes the stored answer, whatever its arguments.
  auto retry = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{5}, work.Run("c")));
  Drain();
  EXPECT_EQ((*retry)->value().message.response_data, (*first)->value().message.response_data);
  EXPECT_EQ(*work.runs, 1);
}

TEST_F(Caching, KeyIncludesTheMethodAndNoIdRunsEveryTime) {
  auto cache = UnaryCache::Create({}, clock);
  CountedWork work;
  work.gate->Set();
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{5}, work.Run("a")));
  auto other_method = Spawn(CachedUnaryCall<TestResponse>(cache, 2, RequestId{5}, work.Run("b")));
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, std::nullopt, work.Run("c")));
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, std::nullopt, work.Run("c")));
  Drain();
  // Method 1 and method 2 under id 5 run once each, and the two calls without an id run each time:
  // four runs. Only the calls with an id are stored, hence a size of 2.
  EXPECT_EQ(*work.runs, 4);
  EXPECT_EQ((*other_method)->value().message.response_data, "b");
  EXPECT_EQ(cache->size(), 2u);
}

TEST_F(Caching, StoredAnswerOfAnotherTypeIsInternal) {
  auto cache = UnaryCache::Create({}, clock);
  CountedWork work;
  work.gate->Set();
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{5}, work.Run("a")));
  auto other = [&]() -> asio::awaitable<UnaryOutcome<protocol::Nothing>> {
    ++*work.runs;
    co_return transport::Response<protocol::Nothing>{};
  };
  // Finds the TestResponse stored under the same method and id. The call fails without running
  // `other`, so the count stays at 1.
  auto mismatched = Spawn(CachedUnaryCall<protocol::Nothing>(cache, 1, RequestId{5}, other()));
  Drain();
  EXPECT_EQ((*mismatched)->status(), Status(StatusCode::kInternal, "type mismatch in cache"));
  EXPECT_EQ(*work.runs, 1);
}

TEST_F(Caching, ComputationWhoseCallerWentAwayCompletesAndIsStored) {
  auto cache = UnaryCache::Create({}, clock);
  CountedWork work;
  asio::cancellation_signal cancel;
  bool caller_ended = false;
  // Spawned by hand because the cancellation has to reach the caller's coroutine through its slot,
  // which Spawn does not offer.
  asio::co_spawn(io, Optionally(CachedUnaryCall<TestResponse>(cache, 1, RequestId{9}, work.Run("a"))),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { caller_ended = true; }));
  // Lets the computation reach the gate first, so the cancellation hits a caller that is waiting
  // for a run already under way.
  Drain();
  cancel.emit(asio::cancellation_type::terminal);
  Drain();
  EXPECT_TRUE(caller_ended);
  // The gate opens only after the caller has ended. The retry receiving "a" with one run in total
  // shows that the computation did not depend on its caller.
  work.gate->Set();
  Drain();
  auto retry = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{9}, work.Run("b")));
  Drain();
  EXPECT_EQ((*retry)->value().message.response_data, "a");
  EXPECT_EQ(*work.runs, 1);
}

TEST_F(Caching, FailuresAndAbortsAreStored) {
  auto cache = UnaryCache::Create({}, clock);
  int runs = 0;
  auto failing = [&]() -> asio::awaitable<UnaryOutcome<TestResponse>> {
    ++runs;
    co_return Status(StatusCode::kNotFound, "gone");
  };
  auto throwing = [&]() -> asio::awaitable<UnaryOutcome<TestResponse>> {
    ++runs;
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call throwing() itself, in the test body, and not the awaited computation.
    co_return Status();
  };
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{1}, failing()));
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{2}, throwing()));
  Drain();
  auto again = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{1}, failing()));
  // Passes the other computation on purpose: the reply is still the stored abort of id 2, and
  // `runs` stays at 2.
  auto aborted = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{2}, failing()));
  Drain();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ((*again)->status(), Status(StatusCode::kNotFound, "gone"));
  EXPECT_EQ((*aborted)->status(), Status(StatusCode::kInternal, "The call's computation failed: broken"));
}

TEST_F(Caching, NestedCallReusingTheIdRunsInline) {
  auto cache = UnaryCache::Create({}, clock);
  int inner_runs = 0;
  auto inner = [&]() -> asio::awaitable<UnaryOutcome<TestResponse>> {
    ++inner_runs;
    co_return transport::Response<TestResponse>{};
  };
  auto outer = [&]() -> asio::awaitable<UnaryOutcome<TestResponse>> {
    // While the outer computation runs, its id is in the request scope; that is how a nested call
    // can be told from a concurrent one. If the nested call joined the entry of id 3, it would
    // wait for the outer call, which is waiting for it.
    EXPECT_TRUE(request_scope::Contains(RequestId{3}));
    const RequestId same{3};
    const RequestId other{4};
    co_await CachedUnaryCall<TestResponse>(cache, 1, same, inner());  // same id: inline
    co_await CachedUnaryCall<TestResponse>(cache, 1, other, inner());  // new id: cached
    co_await CachedUnaryCall<TestResponse>(cache, 1, other, inner());
    co_return transport::Response<TestResponse>{};
  };
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{3}, outer()));
  Drain();
  // One inline run under id 3 and one cached run under id 4, whose second call takes the stored
  // answer. The entries are the outer call's and that of id 4; the inline run adds none.
  EXPECT_EQ(inner_runs, 2);
  EXPECT_EQ(cache->size(), 2u);
  EXPECT_FALSE(request_scope::Contains(RequestId{3}));
}

class CacheBounds : public Caching {
 protected:
  // Stores a finished answer of `size` bytes under `id`; answers whether the call ran it.
  bool Store(const std::shared_ptr<UnaryCache>& cache, std::uint64_t id, std::size_t size = 100) {
    bool ran = false;
    // The lambda and `ran` are captured or used by reference from the coroutine, which is sound
    // because Drain below finishes it before Store returns.
    auto work = [&ran, size]() -> asio::awaitable<UnaryOutcome<TestResponse>> {
      ran = true;
      TestResponse response;
      response.response_data = std::string(size, 'x');
      co_return transport::Response<TestResponse>{{}, response, {}};
    };
    auto answer = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{id}, work()));
    Drain();
    EXPECT_TRUE(*answer && (*answer)->ok());
    return ran;
  }
};

// Ids 1 and 2 are stored at 0 s. Storing 3 finds the cache at capacity but nothing old enough; 1
// ns later both have reached 300 s, so storing 4 removes them and leaves 3 and 4.
TEST_F(CacheBounds, ExpiredEntriesGoFromCapacityOn) {
  auto cache = UnaryCache::Create({.capacity = 2, .ttl = 300s, .max_entries = 100}, clock);
  Store(cache, 1);
  Store(cache, 2);
  clock->Advance(300s - 1ns);
  Store(cache, 3);
  EXPECT_EQ(cache->size(), 3u);  // 299.999999999 s old: kept
  clock->Advance(1ns);
  Store(cache, 4);
  EXPECT_EQ(cache->size(), 2u);  // exactly 300 s old: removed
  EXPECT_TRUE(Store(cache, 1));
  EXPECT_FALSE(Store(cache, 3));
}

// The time to live is applied only when an insert finds the cache at capacity. Id 1 is still
// served after an hour; storing 3 meets two entries and removes nothing, storing 4 meets three and
// removes 1 and 2.
TEST_F(CacheBounds, BelowCapacityOldEntriesAreServed) {
  auto cache = UnaryCache::Create({.capacity = 3, .ttl = 300s, .max_entries = 100}, clock);
  Store(cache, 1);
  Store(cache, 2);
  clock->Advance(1h);
  EXPECT_FALSE(Store(cache, 1));
  Store(cache, 3);
  EXPECT_EQ(cache->size(), 3u);
  EXPECT_TRUE(Store(cache, 4));  // at capacity: the pass removes the old ones first
  EXPECT_EQ(cache->size(), 2u);
}

TEST_F(CacheBounds, AtTheEntryBoundTheOldestFinishedGo) {
  auto cache = UnaryCache::Create({.capacity = 100, .ttl = 300s, .max_entries = 4}, clock);
  // The entries get ages one second apart, so which one is the oldest is unambiguous.
  for (std::uint64_t id = 1; id <= 4; ++id) {
    Store(cache, id);
    clock->Advance(1s);
  }
  Store(cache, 5);
  EXPECT_LE(cache->size(), 4u);
  // Ids 5 and 4 are checked before 1 because a hit changes nothing here, while storing 1 again may
  // evict another entry.
  EXPECT_FALSE(Store(cache, 5));
  EXPECT_FALSE(Store(cache, 4));
  EXPECT_TRUE(Store(cache, 1));  // the oldest was evicted, young as it was
}

TEST_F(CacheBounds, AtTheByteBoundTheOldestFinishedGo) {
  auto cache = UnaryCache::Create({.capacity = 100, .ttl = 300s, .max_entries = 100, .max_bytes = 1000}, clock);
  for (std::uint64_t id = 1; id <= 30; ++id) {
    Store(cache, id, 200);
    clock->Advance(1s);
    // The total may pass 1000 by the answer just stored: 200 bytes of data and up to 10 for the
    // rest of the message.
    EXPECT_LT(cache->held_bytes(), 1000 + 210);
  }
  EXPECT_FALSE(Store(cache, 30, 200));
  EXPECT_TRUE(Store(cache, 1, 200));
}

TEST_F(CacheBounds, ACacheFullOfCallsInFlightRefuses) {
  auto cache = UnaryCache::Create({.capacity = 1, .ttl = 300s, .max_entries = 2}, clock);
  CountedWork work;
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{1}, work.Run("a")));
  Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{2}, work.Run("b")));
  // Both entries are in flight and cannot be evicted, so a third id is refused at once, with the
  // gate still shut. A call for id 1 adds no entry and can still join.
  auto refused = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{3}, work.Run("c")));
  auto joined = Spawn(CachedUnaryCall<TestResponse>(cache, 1, RequestId{1}, work.Run("d")));
  Drain();
  ASSERT_TRUE(*refused);
  EXPECT_EQ((*refused)->status().code, StatusCode::kResourceExhausted);
  work.gate->Set();
  Drain();
  EXPECT_EQ((*joined)->value().message.response_data, "a");
  EXPECT_EQ(*work.runs, 2);
}

// ---- recorded server streams

// An endless stream of numbered messages whose pulls are counted; `alive` expires with it.
struct Numbers {
  std::shared_ptr<std::atomic<std::uint64_t>> pulled = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<int> token = std::make_shared<int>(0);
  // Initialised from `token`, so it must be declared after it.
  std::weak_ptr<int> alive = token;
  std::size_t size = 10;
  std::uint64_t count = UINT64_MAX;

  asio::awaitable<StreamResponse<TestResponse>> Computation() {
    auto pulled_count = pulled;
    // Takes the only strong reference out of the object, so from here on `alive` depends on the
    // coroutine and its stream alone.
    auto held = std::exchange(token, nullptr);
    auto size_of = size;
    auto limit = count;
    using Item = transport::MessageStream<TestResponse>::Item;
    // The closure captures `held` only because its body names it. With that, `alive` expires when
    // the stream is destroyed, which is how tests see that a producer has let go of its source.
    transport::MessageStream<TestResponse> stream([=]() -> asio::awaitable<std::optional<Item>> {
      (void)held;
      // Counts pulls and not messages: with a `count` of 5 the pull that finds the end is the
      // sixth.
      std::uint64_t n = (*pulled_count)++;
      if (n >= limit) co_return std::nullopt;
      TestResponse message;
      message.request_received_at = n;
      message.response_data = std::string(size_of, 'm');
      co_return Item(std::move(message));
    });
    co_return transport::Response<transport::MessageStream<TestResponse>>{{}, std::move(stream), {}};
  }
};

class Streams : public Caching {
 protected:
  std::shared_ptr<StreamTracker> tracker = StreamTracker::Create(io.get_executor(), {.max_streams = 4, .idle_timeout = 10min}, clock);

  // Registers the state at once, but the producer pulls nothing until the next Drain.
  std::shared_ptr<ServerStreamState> Start(RequestId id, Numbers& numbers, std::size_t method = 1) {
    auto state = tracker->CreateServerStream(id, method).value();
    SpawnProducer<TestResponse>(io.get_executor(), state, numbers.Computation());
    return state;
  }
  // The next `n` items of `reader`, as the numbers they carry (-1 for the end, -2 for a status).
  std::vector<std::int64_t> Read(transport::MessageStream<TestResponse>& reader, int n) {
    // Reader and count are parameters, not captures: the lambda is a temporary that is gone before
    // Drain resumes the coroutine, whereas parameters live in the coroutine's frame. The reader
    // itself belongs to the test and outlives the Drain.
    auto items = Spawn([](transport::MessageStream<TestResponse>& reader, int n) -> asio::awaitable<std::vector<std::int64_t>> {
      std::vector<std::int64_t> out;
      for (int i = 0; i < n; ++i) {
        auto item = co_await reader.Next();
        if (!item) {
          out.push_back(-1);
          break;
        }
        if (item->index() == 1) {
          out.push_back(-2);
          break;
        }
        out.push_back(static_cast<std::int64_t>(std::get<0>(*item).request_received_at));
      }
      co_return out;
    }(reader, n));
    Drain();
    // A read still waiting for a message gives an empty vector, not the items read so far.
    return items->value_or(std::vector<std::int64_t>{});
  }
};

TEST_F(Streams, ProducerPausesAt1500UnacknowledgedMessages) {
  Numbers numbers;
  auto state = Start(RequestId{1}, numbers);
  Drain();
  EXPECT_EQ(*numbers.pulled, 1500u);
  EXPECT_EQ(state->produced(), 1500u);
  // Leaves 1499 messages unacknowledged, so exactly one more is pulled before the producer pauses
  // again.
  state->Acknowledge(1);
  Drain();
  EXPECT_EQ(*numbers.pulled, 1501u);
  state->Acknowledge(1);  // nothing new: no further message
  Drain();
  EXPECT_EQ(*numbers.pulled, 1501u);
  state->Acknowledge(5000);  // clamped to what was produced
  Drain();
  EXPECT_EQ(state->acknowledged(), 1501u);
  // The clamped acknowledgement covers all 1501 messages, making room for 1500 more: 1501 + 1500 =
  // 3001.
  EXPECT_EQ(*numbers.pulled, 3001u);
}

TEST_F(Streams, ProducerPausesAfterTheMessageThatPassesTheByteLimit) {
  Numbers numbers;
  numbers.size = 3 << 20;
  auto state = Start(RequestId{1}, numbers);
  Drain();
  EXPECT_EQ(state->produced(), 3u);  // 9 MiB held: the third passed 8 MiB and was still stored
  // Frees 3 MiB and leaves 6 MiB, below the limit, so one message is pulled; that makes 9 MiB
  // again and the producer pauses at four.
  state->Acknowledge(1);
  Drain();
  EXPECT_EQ(state->produced(), 4u);
}

TEST_F(Streams, ReplayFromAPositionThenTheOutcome) {
  Numbers numbers;
  numbers.count = 5;
  auto state = Start(RequestId{1}, numbers);
  auto first = Replay<TestResponse>(*tracker, state, 0).message;
  EXPECT_EQ(Read(first, 3), (std::vector<std::int64_t>{0, 1, 2}));
  // Message 2 was already read by the first reader and is still there: reading alone releases
  // nothing.
  auto resumed = Replay<TestResponse>(*tracker, state, 2).message;
  EXPECT_EQ(Read(resumed, 10), (std::vector<std::int64_t>{2, 3, 4, -1}));
  // The end is not used up by reading it; a further pull gives it again.
  EXPECT_EQ(Read(resumed, 1), (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(state->TotalIfCompleted(), 5u);
  // A later resume at the end releases everything: the first reader's next message is gone.
  auto at_end = Replay<TestResponse>(*tracker, state, 5).message;
  EXPECT_EQ(Read(at_end, 1), (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(Read(first, 1), (std::vector<std::int64_t>{-2}));
}

TEST_F(Streams, ResumePositionsOutsideTheStoredRangeAreRefused) {
  Numbers numbers;
  numbers.count = 10;
  auto state = Start(RequestId{1}, numbers);
  Drain();
  // Messages 0 to 3 are released, so positions 4 to 10 remain valid. Position 10 names no message
  // but is accepted, since the outcome can still be read there; 3 is gone and 11 lies past the
  // end.
  state->Acknowledge(4);
  struct Case {
    std::uint64_t position;
    std::size_t method;
    StatusCode code;
  };
  for (const Case& c : std::vector<Case>{{3, 1, StatusCode::kOutOfRange},
                                         {11, 1, StatusCode::kOutOfRange},
                                         {5, 2, StatusCode::kInternal},
                                         {4, 1, StatusCode::kOk},
                                         {10, 1, StatusCode::kOk}}) {
    auto resumed = StateToResume(*tracker, RequestId{1}, c.method, c.position);
    EXPECT_EQ(resumed.ok() ? StatusCode::kOk : resumed.status().code, c.code) << c.position;
  }
  EXPECT_EQ(StateToResume(*tracker, RequestId{2}, 1, 0).status().message, "Stream state not found for resumption");
  EXPECT_EQ(tracker->CreateServerStream(RequestId{1}, 1).status().message,
            "Stream state already exists for a fresh call");
}

TEST_F(Streams, TerminalAcknowledgementEndsAPausedProducer) {
  Numbers numbers;
  Start(RequestId{1}, numbers);
  Drain();
  // The producer is paused at its limit and still holds its source, so the expiry below can come
  // only from the acknowledgement.
  ASSERT_FALSE(numbers.alive.expired());
  protocol::AcknowledgeStreamRequest ack;
  ack.request_id = 1;
  ack.acknowledged_up_to = 1500;
  // Without this flag, acknowledging 1500 would just wake the producer for another 1500 messages.
  ack.terminal = true;
  auto answer = Spawn(tracker->AcknowledgeStream(ack));
  Drain();
  // The stream never reached its end, so there is no total to report.
  EXPECT_FALSE((*answer)->s2c_total_messages.has_value());
  EXPECT_TRUE(numbers.alive.expired());
  EXPECT_EQ(tracker->server_stream_count(), 0u);
}

TEST_F(Streams, AStateNobodyReadsIsSweptAfterTheIdleTimeout) {
  Numbers numbers;
  auto state = Start(RequestId{1}, numbers);
  Numbers read_numbers;
  auto read_state = Start(RequestId{2}, read_numbers);
  // The reader never pulls a message; holding it is enough to keep the second state from being
  // swept.
  auto reader = Replay<TestResponse>(*tracker, read_state, 0).message;
  Drain();
  clock->Advance(10min - 1s);
  auto swept = Spawn(tracker->SweepIdle());
  Drain();
  EXPECT_EQ(**swept, 0u);
  // Brings the unread state to exactly 10 minutes, which already counts as idle.
  clock->Advance(1s);
  swept = Spawn(tracker->SweepIdle());
  Drain();
  EXPECT_EQ(**swept, 1u);  // the one with a reader stays
  EXPECT_TRUE(numbers.alive.expired());
  EXPECT_FALSE(read_numbers.alive.expired());
  // The test's own reference keeps the state readable after the tracker has removed it.
  EXPECT_EQ(state->Outcome().status, Status(StatusCode::kCancelled, "abandoned by the client"));
  EXPECT_FALSE(tracker->FindServerStream(RequestId{1}));
}

TEST_F(Streams, TheNumberOfTrackedStreamsIsBounded) {
  std::vector<Numbers> numbers(5);
  // No Drain is needed: a stream counts from CreateServerStream on, whether or not its producer
  // has run. Four ids fill the fixture's bound of four.
  for (std::uint64_t id = 0; id < 4; ++id) Start(RequestId{id}, numbers[id]);
  EXPECT_EQ(tracker->CreateServerStream(RequestId{4}, 1).status().code, StatusCode::kResourceExhausted);
}

// ---- client streams

TEST_F(Streams, ClosingTheClientStream) {
  std::shared_ptr<ClientStreamState> state;
  auto receiver = tracker->CreateClientStream(RequestId{7}, state).value();
  auto input = ClientInputStream<TestResponse>(receiver);
  // Does what delivering a message takes: send, count, then close if the announced total is
  // reached. Nothing reads the input meanwhile, so all five messages have to fit in the queue.
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto sent = Spawn(state->Input()->Send(ErasedMessage::Of(TestResponse{})));
      Drain();
      ASSERT_TRUE(*sent && **sent);
      state->CountDelivered();
      state->FinishIfComplete();
    }
  };
  send(3);
  auto close = [&](std::uint64_t count) {
    auto refusal = tracker->CloseClientStream(RequestId{7}, count);
    return refusal ? refusal->message : std::string("ok");
  };
  EXPECT_EQ(close(2), "Client stream of request 7 has already delivered 3 messages, cannot close it at 2");
  // Closing at 5 with 3 delivered is only an announcement, so the input stays open for two more.
  // Repeating the same count is accepted; another count is refused.
  EXPECT_EQ(close(5), "ok");
  EXPECT_EQ(close(5), "ok");
  EXPECT_EQ(close(6), "Client stream of request 7 is already closed at 5, cannot close it at 6");
  EXPECT_TRUE(state->Input());
  send(2);
  EXPECT_FALSE(state->Input());  // the fifth message closed it
  auto items = Spawn([](transport::MessageStream<TestResponse>& input) -> asio::awaitable<int> {
    int n = 0;
    while (auto item = co_await input.Next()) n += item->index() == 0 ? 1 : 100;
    co_return n;
  }(input));
  Drain();
  EXPECT_EQ(**items, 5);  // the queued messages, then the end
  EXPECT_EQ(tracker->CloseClientStream(RequestId{8}, 0)->message, "No client stream state for request 8");
}

TEST_F(Streams, InputOfAnotherTypeReadsAsTypeMismatch) {
  std::shared_ptr<ClientStreamState> state;
  auto receiver = tracker->CreateClientStream(RequestId{7}, state).value();
  auto input = ClientInputStream<TestResponse>(receiver);
  Spawn(state->Input()->Send(ErasedMessage::Of(protocol::Nothing{})));
  Spawn(state->Input()->Send(ErasedMessage::Of(TestResponse{})));
  auto items = Spawn([](transport::MessageStream<TestResponse>& input) -> asio::awaitable<std::vector<int>> {
    std::vector<int> kinds;
    for (int i = 0; i < 2; ++i) kinds.push_back(static_cast<int>((co_await input.Next())->index()));
    co_return kinds;
  }(input));
  Drain();
  // Index 1 is a status and 0 a message: the wrong type fails that one item, and the next is read
  // normally.
  EXPECT_EQ(**items, (std::vector<int>{1, 0}));
}

TEST_F(Streams, ASendWaitingForRoomFailsWhenTheReaderGoes) {
  std::shared_ptr<ClientStreamState> state;
  auto receiver = tracker->CreateClientStream(RequestId{7}, state).value();
  auto sender = state->Input();
  // Fills the queue exactly, so the send after the loop is the first that has to wait; its empty
  // result after Drain confirms it.
  for (std::size_t i = 0; i < kClientInputCapacity; ++i) Spawn(sender->Send(ErasedMessage::Of(TestResponse{})));
  auto blocked = Spawn(sender->Send(ErasedMessage::Of(TestResponse{})));
  Drain();
  EXPECT_FALSE(*blocked);
  // Drops the test's receiver while the send is suspended. The waiting send must then finish with
  // false and not hang.
  receiver.reset();
  Drain();
  ASSERT_TRUE(*blocked);
  EXPECT_FALSE(**blocked);
}

}  // namespace
