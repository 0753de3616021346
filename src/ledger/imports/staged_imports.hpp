#pragma once
/// Files staged for an import preview, kept until they are approved, discarded or expire.

#include "core/db.hpp"

namespace quorvanta::ledger {

/*
** Deletes staged file imports and staged statement histories created more than a day ago
** (imported statement histories are kept), commits, and returns how many rows were deleted.
*/
int remove_expired_staged_imports(Db& db);

}  // namespace quorvanta::ledger
