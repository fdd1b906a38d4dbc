/*
 * Supplies the fixed message texts of the two context errors and the constructors that hand them
 * to the base Error, so each of these failures carries the same text wherever it is raised.
 */
#include "kernel/tendrildb/errors.h"

namespace tendrildb {

// A pointer to a literal is set before any code runs, so an error raised during static
// initialization already has its text.
const char* const OutOfDbContext::kMessage =
    "Free entities require context db to be used. Open transaction with db.tx or setup db to read with asOf(db).\n"
    "\n"
    "If you integrate with a Larkspur IDE: the TendrilDB context has not been propagated to this task. It is "
    "propagated by default to tasks started from the IDE's own scopes and from within a change; a task started "
    "elsewhere (another executor, a thread of your own, a foreign task scope) must be wrapped so that the "
    "current database is propagated to it.";

const char* const OutOfMutableDbContext::kMessage =
    "Free entities require mutable context db to be updated. Open transaction with db.tx or setup db to read with "
    "asOf(db)";

OutOfDbContext::OutOfDbContext() : Error(kMessage) {}
OutOfMutableDbContext::OutOfMutableDbContext() : Error(kMessage) {}

}  // namespace tendrildb
