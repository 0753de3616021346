#pragma once
/// Start-up repairs of receipt item rows kept by older versions, and the items' categories.

#include <cstdint>
#include <map>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// Receipt items take the category of the one saved split made from them. Never commits.
void backfill_item_categories_from_splits(Db& db);

/// Older readers could store one source line twice; the first stays, the others are kept for
/// audit but leave price history, which lets the unique fingerprint index be created. Never
/// commits.
void exclude_duplicate_source_rows(Db& db);

/// Receipt items per category id (items without a category left out).
std::map<std::int64_t, std::int64_t> item_counts_by_category(Db& db);

/// Moves every receipt item of category `from` to `to` and returns how many moved. Never commits.
std::int64_t move_items_to_category(Db& db, std::int64_t from, std::int64_t to);

}  // namespace quorvanta::receipts
