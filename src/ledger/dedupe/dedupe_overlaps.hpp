#pragma once
/// Historical and split overlaps: imported rows that repeat rows the household curated, alone or
/// as parts that add up. Internal to the deduplication module.

#include <cstdint>
#include <unordered_set>

#include "core/db.hpp"

namespace quorvanta::ledger::dedupe_detail {

/// Links imported rows to curated rows they repeat; adds the curated rows it pairs to `paired`.
int link_historical_overlaps(Db& db, std::unordered_set<std::int64_t>& paired);

/// Links imported rows that add up to a curated row, then curated parts of one imported row.
/// Curated rows in `paired` are left out.
int link_split_overlaps(Db& db, const std::unordered_set<std::int64_t>& paired);

}  // namespace quorvanta::ledger::dedupe_detail
