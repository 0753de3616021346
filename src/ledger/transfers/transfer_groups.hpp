#pragma once
/// A transaction's membership of a transfer group, and taking apart a group that an edit of one
/// of its members breaks. Nothing here commits.

#include <cstdint>
#include <optional>
#include <vector>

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

/*
** Groups that no longer hold together, over every member whatever its duplicate state: confirmed
** pairs that are not two members in two different accounts (a member without an account has
** none) adding up to 0, and one-sided groups with other than one member. Earliest member date
** newest first, then id. Columns: id, status, member_count, amount_sum_cents, account_count,
** transaction_ids (ascending, joined by commas), earliest_date. Only reads.
*/
std::vector<Row> invalid_transfer_groups(Db& db);

}  // namespace quorvanta::ledger
