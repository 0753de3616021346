#pragma once
/// A transaction's membership of a transfer group, and taking apart a group that an edit of one
/// of its members breaks. Nothing here commits.

#include <cstdint>
#include <optional>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// The transfer group the transaction belongs to, or none. Only reads.
std::optional<std::int64_t> transfer_group_of(Db& db, std::int64_t transaction_id);

/*
** Removes the whole group (its memberships go with it) because an edit of the transaction broke
** what held it together, and audits `transfer_group` / `removed_before_transaction_edit` with
** the group and its members as they were. The rows keep their transfer kind and exclusion.
*/
void remove_broken_transfer_group(Db& db, std::int64_t group_id, std::int64_t transaction_id);

}  // namespace quorvanta::ledger
