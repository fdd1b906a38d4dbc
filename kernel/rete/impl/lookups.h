#pragma once
// The attribute lookups, the leaves through which queries read the database incrementally: forwards
// (entity id to the attribute's values) and backwards (value to the entities that hold it). Each keeps
// one datom subscription per distinct key, shared by every input match with that key, and the key's
// datoms as its outputs show them, so that a retracted input retracts exactly what it was given.

#include "kernel/rete/query.h"
#include "kernel/tendrildb/datom.h"

namespace quill::kernel::rete::impl {

struct LookupFuncs {
  // Producer of the attribute's values of every entity id the input yields.
  static ProducerPtr getAttribute(const SubscriptionScopePtr& scope, const ProducerPtr& input, tendrildb::Attribute attribute);
  // Producer of the 32-bit ids of the entities whose attribute holds a value the input yields.
  static ProducerPtr lookupAttribute(const SubscriptionScopePtr& scope, const ProducerPtr& input, tendrildb::Attribute attribute);

  // The datom's value on top of `base`, valid while the datom is in the thread's database.
  static MatchPtr valueMatch(const tendrildb::EAV& eav, const MatchPtr& base);
  // The datom's entity id on top of `base`, valid likewise.
  static MatchPtr eidMatch(const tendrildb::EAV& eav, const MatchPtr& base);
  static Validator containsDatom(tendrildb::EID eid, tendrildb::Attribute attribute, tendrildb::Value value);
};

}  // namespace quill::kernel::rete::impl
