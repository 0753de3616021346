#pragma once
/// The ledger rows that deduplication reads, and the writes every link shares. Internal to the
/// deduplication module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger::dedupe_detail {

/// One counted transaction that takes part in deduplication.
struct LedgerRow {
    std::int64_t id = 0;
    std::string posted_date;
    std::optional<int> day;  ///< days since 1970-01-01; absent for a malformed date
    std::string merchant;
    std::string raw_description;
    std::string notes;
    std::string source;
    std::string institution;
    std::int64_t amount_cents = 0;
    std::optional<std::int64_t> category_id;
    std::optional<std::int64_t> account_id;
    bool curated = false;
    std::string merchant_key;  ///< `merchant_key` of the merchant, possibly empty
};

/// Counted rows never restored from a link, by posted date, then id.
std::vector<LedgerRow> read_rows(Db& db);

/// Days between two rows' dates; absent when either date is malformed.
std::optional<int> day_difference(const LedgerRow& a, const LedgerRow& b);

/// Makes `duplicate_id` a soft duplicate of `keeper_id` (rows that pointed at the duplicate
/// point at the keeper), and records `action` on the keeper.
void merge_into(Db& db, std::int64_t keeper_id, std::int64_t duplicate_id, std::string_view action,
                int score);

/// Sets one row's link directly, leaving rows that point at it alone.
void set_duplicate_of(Db& db, std::int64_t duplicate_id, std::int64_t canonical_id);

}  // namespace quorvanta::ledger::dedupe_detail
