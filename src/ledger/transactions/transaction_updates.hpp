#pragma once
/// The changes other ledger modules make to stored transactions: categories learned or decided,
/// transfer marks, soft-duplicate links, and details a folded row hands on. Each stamps
/// `updated_at` from the one clock unless it says otherwise, and none commits.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Sets the row's category (none clears it).
void set_transaction_category(Db& db, std::int64_t transaction_id,
                              std::optional<std::int64_t> category_id);

/// Sets the row's category, reporting kind and exclusion from reports together.
void classify_transaction(Db& db, std::int64_t transaction_id,
                          std::optional<std::int64_t> category_id, std::string_view reporting_kind,
                          bool excluded_from_reports);

/// Makes the row a transfer side: kind `transfer`, excluded from reports; its category stays.
void mark_transfer_side(Db& db, std::int64_t transaction_id);

/*
** The row takes what it lacks from a row folded into it: the category when it has none, the
** notes when its own are empty, the reporting kind while its own is `auto`.
*/
void take_missing_details(Db& db, std::int64_t transaction_id,
                          std::optional<std::int64_t> category_id, std::string_view notes,
                          std::string_view reporting_kind);

/*
** Makes the row a soft duplicate of the counted row. With `stamp_updated_at` false the row's
** `updated_at` is left as it was (a provisional row folded into the bank's copy).
*/
void link_duplicate(Db& db, std::int64_t duplicate_id, std::int64_t canonical_id,
                    bool stamp_updated_at = true);

/// Sets the category and the account from the given ids only where the row has none.
void fill_missing_references(Db& db, std::int64_t transaction_id,
                             std::optional<std::int64_t> category_id,
                             std::optional<std::int64_t> account_id);

/// Records the stored receipt file the row's evidence is; `updated_at` is left as it was.
void set_receipt_path(Db& db, std::int64_t transaction_id, std::string_view receipt_path);

/// Stamps the row's `updated_at` and nothing else.
void touch_transaction(Db& db, std::int64_t transaction_id);

/// Rows linked to `from_id` are linked to `to_id` instead, so links stay one level deep. Their
/// `updated_at` is left as it was.
void repoint_duplicate_links(Db& db, std::int64_t from_id, std::int64_t to_id);

}  // namespace quorvanta::ledger
