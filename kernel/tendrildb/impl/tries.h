#pragma once
// The shapes of the three index tries of a partition, over the persistent radix trie (keys are entity
// and attribute ids) and the editor-owned maps:
//
//   AEVT: attribute -> entity -> Versioned | VersionedEID | few (value, tx) | (value -> tx) | (referenced id -> tx)
//   AVET: attribute -> value  -> VersionedEID (unique) | (entity -> tx)
//   VAET: referenced id -> attribute -> VersionedEID (unique) | (referring entity -> tx)

#include "kernel/tendrildb/datom.h"
#include "kernel/tendrildb/impl/int_map_with_editor.h"
#include "kernel/tendrildb/impl/map_with_editor.h"
#include "kernel/tendrildb/impl/trie.h"
#include "kernel/tendrildb/impl/value_slice.h"

#include <variant>

namespace tendrildb::impl {

// Entity id (or referenced id) to the tx of its datom.
using TxTrie = Trie<TX>;

using ValueTxMap = MapWithEditor<TX>;
// A many-valued attribute's values: a slice while they are few, a value map from then on.
using AevtEntry = std::variant<Versioned, VersionedEID, std::shared_ptr<ValueTxMap>, TxTrie, ValueSlice::Ptr>;
using EntityTrie = Trie<AevtEntry>;

using AvetEntry = std::variant<VersionedEID, TxTrie>;
using AvetValueMap = MapWithEditor<AvetEntry>;

using VaetEntry = std::variant<VersionedEID, TxTrie>;
using VaetAttributeMap = IntMapWithEditor<VaetEntry>;

}  // namespace tendrildb::impl
