// Every fixed failure text of the module, each raised by the operation that reports it.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/errors.h"
#include "kernel/tendrildb/impl/eid_gen.h"
#include "kernel/tendrildb/novelty.h"
#include "kernel/tendrildb/pattern.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace tendrildb;

std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(ErrorTexts, EachFailureCarriesItsFixedText) {
  const impl::Index index = impl::Index::Empty();
  const Attribute plain = Attribute::Make(500001, Schema(0));
  const Attribute indexed = Attribute::Make(500002, Schema(Schema::kIndexed));
  DbContext closed(DB::Blank());
  closed.close();
  DbContext poisoned(DB::Blank());
  poisoned.poison(std::make_exception_ptr(std::runtime_error("cause")));
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {"GetOne of a missing entity", [&] { index.queryIndex(query::GetOne{42, plain, true}); }, "entity does not exist 42"},
      {"LookupMany of a plain attribute", [&] { index.queryIndex(query::LookupMany{plain, Value(1)}); },
       "Can't lookup! Attribute is not indexed, probably you want to add @Indexed"},
      {"LookupUnique of a non-unique attribute", [&] { index.queryIndex(query::LookupUnique{indexed, Value(1)}); },
       "Failed requirement."},
      {"pattern of nothing", [] { Pattern::patternHash(std::nullopt, std::nullopt, std::nullopt); }, "impossible"},
      {"read through a closed context", [&] { closed.impl(); }, "change closed"},
      {"read through a poisoned context", [&] { poisoned.impl(); }, "DBContext is poisoned"},
      {"novelty mutator", [] { Novelty::remove(Datom{1, Attribute(1), Value(1), 1, true}); },
       "Operation is not supported for read-only collection"},
      {"attribute ident id of 2^20", [] { Attribute::Make(1 << 20, Schema(0)); },
       "attribute ident id 1048576 does not fit in 20 bits"},
      {"negative attribute ident id", [] { Attribute::Make(-1, Schema(0)); }, "attribute ident id -1 does not fit in 20 bits"},
      {"sequence of 2^28", [] { MakeEid(1, 1 << 28); }, "entity sequence number 268435456 does not fit in 28 bits"},
      {"used-up partition", [] { impl::EidGen::sequenceAfter(0, (1 << 28) - 1); },
       "partition 0 has handed out all of its 268435455 entity ids"},
      {"partition 5", [] { impl::EidGen::freshEID(5); }, "partition 5 is not 0 to 4"},
      {"negative entity id", [&] { index.entityExists(-1); }, "Index 15 out of bounds for length 5"},
      {"entity id of partition 5", [&] { index.queryIndex(query::Entity{0x50000001}); }, "Index 5 out of bounds for length 5"},
      {"assertEntityExists", [] { DB::Blank()->assertEntityExists(7, std::nullopt, std::nullopt); },
       "Entity does not exist 7"},
      {"no mutable context", [] { throw OutOfMutableDbContext(); },
       "Free entities require mutable context db to be updated. Open transaction with db.tx or setup db to read with "
       "asOf(db)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.call), c.text) << c.what;
}

}  // namespace
