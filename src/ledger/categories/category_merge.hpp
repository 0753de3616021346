#pragma once
/// Merging one category into another: every reference moves, the old name stays behind as an
/// alias, and the source is archived for good.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// What a merge moved.
struct CategoryMerge {
    std::string source_name;
    std::string target_name;
    std::int64_t transactions = 0;
    std::int64_t transaction_splits = 0;
    std::int64_t receipt_items = 0;
    std::int64_t recurring_commitments = 0;
};

/*
** Merges category `source_id` into `target_id`: moves the transactions, splits, receipt items and
** recurring commitments, re-points the source's aliases and adds its name as an alias of the
** target, carries the queue's and the receipt people's category names to the target's name,
** archives the source as merged, reopens the closed months of the moved splits (moved
** transactions reopen theirs through the month triggers), makes the target essential when the
** source was, and audits `category` / `merged`. Checked in order, each with ValidationError: an
** archived or merged (or unknown) source "A merged or archived category cannot be merged
** again.", "Choose a different active destination category.", "{source} has reporting behavior
** and cannot be merged.", "{target} has reporting behavior and cannot be a merge destination.",
** "Type {source} exactly to confirm this merge." (the trimmed confirmation). Never commits.
*/
CategoryMerge merge_category(Db& db, std::int64_t source_id, std::optional<std::int64_t> target_id,
                             std::string_view confirmation);

}  // namespace quorvanta::ledger
