#pragma once
/// How transactions and their splits use categories, and moving them from one category to another
/// (category merges). Nothing here commits.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Transactions per category id (soft duplicates included; rows without a category left out).
std::map<std::int64_t, std::int64_t> transaction_counts_by_category(Db& db);

/// Split rows per category id.
std::map<std::int64_t, std::int64_t> split_counts_by_category(Db& db);

/// The posted months ("YYYY-MM") of the transactions that hold a split in the category, in order.
std::vector<std::string> months_with_splits_in_category(Db& db, std::int64_t category_id);

/*
** Moves every transaction of category `from` to `to` and returns how many moved. The month
** triggers reopen the closed months of the moved rows.
*/
std::int64_t move_transactions_to_category(Db& db, std::int64_t from, std::int64_t to);

/*
** Moves every split of category `from` to `to` and returns how many moved. Splits reopen no month
** on their own; the caller reopens the months it noted first.
*/
std::int64_t move_splits_to_category(Db& db, std::int64_t from, std::int64_t to);

}  // namespace quorvanta::ledger
