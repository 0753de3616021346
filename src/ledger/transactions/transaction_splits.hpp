#pragma once
/// Category splits of one transaction. A saved split set always satisfies the allocation rule
/// that reports rely on: at least two non-zero parts, each with the transaction's sign, adding up
/// exactly to its amount. Every function leaves the commit to its caller.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/money.hpp"

namespace quorvanta::ledger {

/// One part of a split set, as the split editor or the receipt split tools give it.
struct SplitAllocation {
    std::int64_t category_id = 0;
    std::int64_t amount_cents = 0;
    std::optional<std::int64_t> receipt_item_id{};
    std::optional<std::string> notes{};
};

/// A difference of money for messages: dollars with an explicit sign and two decimals ("+1.50").
std::string signed_dollars(Int128 cents);

/*
** Replaces the whole split set of a transaction. Zero parts are skipped. Throws ValidationError,
** checked in this order: "That transaction cannot be split." (missing or a soft duplicate); per
** part "Every split must use the same income/expense direction as the transaction.", "One of the
** split categories no longer exists." (archived categories are accepted) or "A selected receipt
** item is not linked to this transaction."; "A split transaction needs at least two non-zero
** allocations."; "Split allocations must equal the transaction exactly; difference is
** {difference}.". Reopens the closed month of the posted date and audits `transaction_splits` /
** `replaced`. Never commits.
*/
void save_transaction_splits(Db& db, std::int64_t transaction_id,
                             const std::vector<SplitAllocation>& allocations);

/*
** Deletes every split of a transaction (a soft duplicate's too), reopens its closed month and
** audits `transaction_splits` / `cleared`. Throws ValidationError "That transaction no longer
** exists.". Never commits.
*/
void clear_transaction_splits(Db& db, std::int64_t transaction_id);

/// The split rows of a transaction by id, with `category_name` and `receipt_item_name`.
std::vector<Row> transaction_split_rows(Db& db, std::int64_t transaction_id);

/// Every split that allocates the receipt item takes the item's new category.
void set_receipt_item_split_category(Db& db, std::int64_t receipt_item_id,
                                     std::int64_t category_id);

/// The items of the receipts linked to a transaction, by item id, with their receipt's merchant.
std::vector<Row> linked_receipt_items(Db& db, std::int64_t transaction_id);

}  // namespace quorvanta::ledger
