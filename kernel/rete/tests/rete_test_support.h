/*
 * Drives a rete network step by step from a test and logs what its observers are told. The harness
 * holds the current database, the rete state and the network; a change is run on that database,
 * which then moves on to the result before the network propagates the change. An observer takes
 * its starting matches when it is registered and folds later token sets into a running result,
 * keeping a text log beside it. Changes therefore build on one another, and an observer's log
 * covers only what came after its registration.
 */
#pragma once
// A network over a real database: hand-made changes run through `change` on the harness's current
// database and are propagated with the database after them bound to the thread, as the rete's loop
// does; observers record what they receive.

#include "kernel/rete/impl/network.h"
#include "kernel/rete/matches/observable_match.h"
#include "kernel/rete/queries.h"
#include "kernel/transactor/tests/test_support.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/tests/test_schema.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quill::kernel::rete::testing {

using tendrildb::testing::PersonType;
using ::quill::kernel::testing::InstallLogger;
using ::quill::kernel::testing::Recorded;

inline const PersonType& P() { return PersonType::get(); }

// Records the initial matches and every token set; keeps the current result by match identity.
class RecordingObserver final : public QueryObserver {
 public:
  // The running result starts from the initial matches, so a later retraction of one of them is
  // not taken for a stray. The callback holds a bare `this`, so the observer must live as long as
  // token sets can reach it.
  OnTokensPtr start(const QueryScopePtr& scope, const std::vector<MatchPtr>& initial) override {
    scope_ = scope;
    initial_ = initial;
    for (const MatchPtr& m : initial) current_.push_back(m);
    return OnTokens::of([this](const TokenSet& tokens) { receive(tokens); });
  }

  const std::vector<MatchPtr>& initial() const { return initial_; }
  const std::vector<std::string>& batches() const { return batches_; }
  const std::vector<MatchPtr>& current() const { return current_; }
  // Counts token sets, not tokens; the initial matches are not included.
  int calls() const { return static_cast<int>(batches_.size()); }
  const QueryScopePtr& scope() const { return scope_; }
  // Retractions of matches this observer never held.
  const std::vector<std::string>& strays() const { return strays_; }

  // The value texts of the current matches, sorted ("<failure>" for failure matches).
  std::vector<std::string> values() const {
    std::vector<std::string> out;
    for (const MatchPtr& m : current_) out.push_back(ValueText(m));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reading the value of a failure match throws; turning that into text lets failures be sorted
  // and compared like values. Other exceptions pass through.
  static std::string ValueText(const MatchPtr& m) {
    try {
      return m->value().Text();
    } catch (const QueryFailedException&) {
      return "<failure>";
    }
  }

 private:
  // Each token adds its sign, text and a space, so asserting a and retracting b logs "+a -b ",
  // with the space at the end. An expected batch must include it.
  void receive(const TokenSet& tokens) {
    std::string batch;
    tokens.forEach([&](const Token& t) {
      batch += (t.added ? "+" : "-") + ValueText(t.match) + " ";
      if (t.added) {
        current_.push_back(t.match);
        return;
      }
      // Looks for the match itself, not for an equal text, and erases one occurrence: a match
      // asserted twice needs two retractions to go.
      auto at = std::find(current_.begin(), current_.end(), t.match);
      if (at == current_.end()) {
        strays_.push_back(ValueText(t.match));
      } else {
        current_.erase(at);
      }
    });
    // Runs once per token set, even for an empty one, which is logged as an empty string.
    batches_.push_back(batch);
  }

  QueryScopePtr scope_;
  std::vector<MatchPtr> initial_;
  std::vector<MatchPtr> current_;
  std::vector<std::string> batches_;
  std::vector<std::string> strays_;
};

class Harness {
 public:
  explicit Harness(bool failWhenPropagationFailed = false, bool performAdditionalChecks = false,
                   std::shared_ptr<const tendrildb::DB> db = tendrildb::testing::SchemaDb())
      : db_(db), state_(ReteState::OfDb(db)) {
    // Comes before the network is built, so the logger is already in place during its
    // construction.
    InstallLogger();
    network_ = std::make_unique<impl::ReteNetworkImpl>(state_, failWhenPropagationFailed, performAdditionalChecks);
  }

  impl::ReteNetworkImpl& network() { return *network_; }
  const std::shared_ptr<const tendrildb::DB>& db() const { return db_; }

  template <class Tag, class T>
  std::shared_ptr<RecordingObserver> observe(const Query<Tag, T>& query, std::vector<MatchPtr> dependencies = {},
                                             SubscriptionPtr* subscription = nullptr) {
    return observe(query.impl, std::move(dependencies), subscription);
  }
  // Makes a new observer per call. The subscription is handed out only if the caller passes a
  // place for it, so a test that wants to close it must do so.
  std::shared_ptr<RecordingObserver> observe(const QueryPtr& query, std::vector<MatchPtr> dependencies = {},
                                             SubscriptionPtr* subscription = nullptr) {
    auto observer = std::make_shared<RecordingObserver>();
    SubscriptionPtr s = network_->observeQuery(query, nullptr, dependencies, observer);
    if (subscription) *subscription = s;
    return observer;
  }

  // Runs a change on the current database and propagates it.
  tendrildb::Change apply(const tendrildb::ChangeBody& body) {
    // Runs on db_ as the last propagated change left it, so a second apply sees what the first one
    // wrote.
    const tendrildb::Change change = tendrildb::testing::RunChange(db_, body);
    propagate(change);
    return change;
  }
  void propagate(const tendrildb::Change& change) {
    // Stays bound until this method returns or throws, so it covers the whole propagation.
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(change.dbAfter));
    // Set before the network runs, so db() gives the new database even if propagateChange throws.
    db_ = change.dbAfter;
    network_->propagateChange(change);
  }

  tendrildb::EntityPtr newPerson(const std::string& name, std::vector<std::string> tags = {}) {
    tendrildb::EntityPtr made;
    apply([&](const tendrildb::ChangeScope& s) {
      made = P().new_(s, [&](tendrildb::EntityBuilder::Target& t) {
        t.set(P().name, name);
        // With no tags the attribute is not set at all.
        if (!tags.empty()) t.set(P().tags, tags);
      });
    });
    return made;
  }

 private:
  std::shared_ptr<const tendrildb::DB> db_;
  ReteStateVar state_;
  // Declared last, so it is destroyed first, while the state and the database still exist.
  std::unique_ptr<impl::ReteNetworkImpl> network_;
};

inline std::vector<std::string> Messages(const std::string& level) { return Recorded().Messages(level); }

}  // namespace quill::kernel::rete::testing
