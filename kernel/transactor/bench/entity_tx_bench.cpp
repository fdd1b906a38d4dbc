// One submitter's transactions through the kernel, on a person type whose `email` is unique and that
// carries five attributes (strings email and name, integers age and score, boolean active):
//   create_tx: 20,000 changes one at a time, each creating one person;
//   update_tx: 20,000 changes, each setting the score of a person made before (cycling over 20,000).
// Every repetition starts a new kernel; the values are built before the timed loop, and the results are
// checked after it. A discarded quarter-size run of both comes first, as the peer's warm-up. Items per
// second are transactions per second; allocs_per_tx counts the allocations of the whole process
// (submitter and kernel) over the timed loop, per transaction.

#include "kernel/transactor/change_funcs.h"
#include "kernel/runtime/bench/counting_new.h"
#include "kernel/transactor/bench/silent_logs.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quill::kernel;
using quill::kernel::bench::SilenceLogs;
using quill::runtime::Scope;
using quill::runtime::Task;
using quill::runtime::bench::AllocationsSoFar;
using tendrildb::ChangeScope;
using tendrildb::EntityBuilder;
using tendrildb::EntityPtr;

constexpr int kTransactions = 20000;

struct Person final : tendrildb::Entity {
  tendrildb::EID id;
  explicit Person(tendrildb::EID e) : id(e) {}
  tendrildb::EID eid() const override { return id; }
};

std::shared_ptr<const quill::util::serialization::Serializer<bool>> BoolSerializer() {
  static const auto serializer = std::make_shared<quill::util::serialization::JsonValueSerializer<bool>>(
      quill::util::serialization::SerialDescriptor{"Boolean", "BOOLEAN"});
  return serializer;
}

class PersonType final : public tendrildb::EntityType {
 public:
  PersonType() : EntityType("bench.Person", "bench", tendrildb::ReifyAs<Person>()) {}
  const tendrildb::RequiredAttr<std::string>& email =
      requiredValue<std::string>("email", quill::util::serialization::StringSerializer(), tendrildb::Indexing::UNIQUE);
  const tendrildb::RequiredAttr<std::string>& name = requiredValue<std::string>("name", quill::util::serialization::StringSerializer());
  const tendrildb::RequiredAttr<int64_t>& age = requiredValue<int64_t>("age", quill::util::serialization::LongSerializer());
  const tendrildb::RequiredAttr<int64_t>& score = requiredValue<int64_t>("score", quill::util::serialization::LongSerializer());
  const tendrildb::RequiredAttr<bool>& active = requiredValue<bool>("active", BoolSerializer());
  static const PersonType& get() {
    static const auto* t = new PersonType();
    return *t;
  }
};

struct PersonValues {
  std::string email;
  std::string name;
  int64_t age;
  int64_t score;
  bool active;
};

std::vector<PersonValues> People(int n) {
  std::vector<PersonValues> people;
  people.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    people.push_back({"user" + std::to_string(i) + "@example.com", "User number " + std::to_string(i), i % 100,
                      int64_t{i} * 7, i % 2 == 0});
  }
  return people;
}

void Check(bool holds, const char* what) {
  if (!holds) throw std::logic_error(what);
}

// Runs body() in a new kernel whose first change registered the person type.
template <class Body>
void InKernel(Body body) {
  SilenceLogs();
  quill::runtime::RunBlocking(
      [&]() -> Task<void> {
        auto run = TransactorFuncs::withTransactor(TransactorOptions{}, [&](Scope, TransactorPtr) -> Task<void> {
          co_await ChangeFuncs::change([](const ChangeScope& s) { s.register_(PersonType::get()); });
          co_await body();
        });
        co_await std::move(run);
      },
      quill::runtime::Context(quill::runtime::dispatchers::Default()));
}

// Creates one person per change; answers the people in order.
Task<std::vector<EntityPtr>> CreateEach(const std::vector<PersonValues>& people) {
  const auto& t = PersonType::get();
  std::vector<EntityPtr> made;
  made.reserve(people.size());
  for (const auto& p : people) {
    EntityPtr person = co_await ChangeFuncs::change([&](const ChangeScope& s) {
      return t.new_(s, [&](EntityBuilder::Target& b) {
        b.set(t.email, p.email);
        b.set(t.name, p.name);
        b.set(t.age, p.age);
        b.set(t.score, p.score);
        b.set(t.active, p.active);
      });
    });
    made.push_back(std::move(person));
  }
  co_return made;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ReportPerTransaction(benchmark::State& state, long allocations) {
  state.SetItemsProcessed(state.iterations() * kTransactions);
  state.counters["allocs_per_tx"] = static_cast<double>(allocations) / static_cast<double>(state.iterations() * kTransactions);
}

void BM_CreateTx(benchmark::State& state) {
  const auto people = People(kTransactions);
  long allocations = 0;
  for (auto _ : state) {
    InKernel([&]() -> Task<void> {
      const long allocatedBefore = AllocationsSoFar();
      const auto start = std::chrono::steady_clock::now();
      const auto made = co_await CreateEach(people);
      state.SetIterationTime(SecondsSince(start));
      allocations += AllocationsSoFar() - allocatedBefore;
      const auto& t = PersonType::get();
      Check(made.size() == people.size() && t.email.getValue(*made.back()) == people.back().email, "create: not applied");
    });
  }
  ReportPerTransaction(state, allocations);
}
BENCHMARK(BM_CreateTx)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sets the score of each of the first n people made, cycling over them, one change each.
Task<void> UpdateEach(const std::vector<EntityPtr>& made, int n) {
  const auto& t = PersonType::get();
  for (int i = 0; i < n; ++i) {
    const auto& person = *made[static_cast<size_t>(i) % made.size()];
    co_await ChangeFuncs::change([&](const ChangeScope& s) { s.set(person, t.score, int64_t{1000000} + i); });
  }
}

void BM_UpdateTx(benchmark::State& state) {
  const auto people = People(kTransactions);
  long allocations = 0;
  for (auto _ : state) {
    InKernel([&]() -> Task<void> {
      const auto& t = PersonType::get();
      const auto made = co_await CreateEach(people);
      const long allocatedBefore = AllocationsSoFar();
      const auto start = std::chrono::steady_clock::now();
      co_await UpdateEach(made, kTransactions);
      state.SetIterationTime(SecondsSince(start));
      allocations += AllocationsSoFar() - allocatedBefore;
      const auto& last = *made[static_cast<size_t>(kTransactions - 1) % made.size()];
      Check(t.score.getValue(last) == 1000000 + kTransactions - 1, "update: not applied");
    });
  }
  ReportPerTransaction(state, allocations);
}
BENCHMARK(BM_UpdateTx)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both workloads once at a quarter of their size, discarded, as the DataScript peer warms up: the first
// run in a process also starts the pools' threads and grows the heap.
void WarmUp() {
  const auto people = People(kTransactions / 4);
  InKernel([&]() -> Task<void> {
    const auto made = co_await CreateEach(people);
    co_await UpdateEach(made, kTransactions / 4);
  });
}

}  // namespace

// Five repetitions of each, unless the command line gives another count (a later flag wins): the
// DataScript comparison runs both sides REPS times.
int main(int argc, char** argv) {
  std::string fiveRepetitions = "--benchmark_repetitions=5";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, fiveRepetitions.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  WarmUp();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
