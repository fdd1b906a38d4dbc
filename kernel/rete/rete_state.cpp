/*
 * Renders a rete state as text and unwraps it into its database or a thrown poison.
 */
#include "kernel/rete/rete_state.h"

#include "kernel/base/errors.h"

namespace quill::kernel::rete {

std::string ReteState::Text() const {
  if (const auto* db = std::get_if<Db>(&value)) return "Db(db=" + (db->db ? db->db->toString() : std::string("null")) + ")";
  return "Poison(poison=" + util::MessageOf(std::get<Poison>(value).poison) + ")";
}

std::shared_ptr<const tendrildb::DB> ReteStateFuncs::dbOrThrow(const ReteState& state) {
  // A Db state may hold a null database, which is returned as it is; the throw is for Poison.
  if (const auto* db = std::get_if<ReteState::Db>(&state.value)) return db->db;
  std::rethrow_exception(std::get<ReteState::Poison>(state.value).poison);
}

}  // namespace quill::kernel::rete
