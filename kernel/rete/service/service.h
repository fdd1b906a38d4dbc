#pragma once
// The rete service: one network kept level with every change of a change feed (the transactor's
// subscription in the daemon), worked by one task, the "rete event loop". Other tasks post commands
// into the rete's unbounded command channel and read its state variable.
//
// The loop takes commands before changes. Changes reach it in commit order, merged with their
// neighbours whenever they arrive faster than the loop takes them. When the loop has ended, the
// state becomes a poison and the command channel is closed with it, so later posts fail at once.

#include "kernel/rete/service/rete.h"
#include "kernel/util/async/resource.h"
#include "kernel/tendrildb/change.h"

#include <functional>

namespace quill::kernel::rete {

// Calls `subscribed` once with the database of the moment and the channel that then carries every
// later change in commit order; the feed ends when `subscribed` returns.
using FeedSubscriber = std::function<runtime::Task<void>(DbPtr, runtime::Channel<tendrildb::Change>)>;
using ChangeFeed = std::function<runtime::Task<void>(FeedSubscriber)>;

struct ReteServiceFuncs {
  // The transactor's change stream, over an unbounded subscription.
  static ChangeFeed transactorFeed(TransactorPtr transactor);

  // A fresh rete per use over the feed: started when used, handed to the user's block, stopped
  // (its loop cancelled and awaited) when the block ends.
  static util::async::Resource<RetePtr> rete(ChangeFeed feed, bool abortOnError, bool performAdditionalChecks);

  // An older change a and a newer one b as one: a's dbBefore, b's dbAfter, a's datoms then b's,
  // both metas.
  static tendrildb::Change mergeChanges(const tendrildb::Change& a, const tendrildb::Change& b);
};

}  // namespace quill::kernel::rete
