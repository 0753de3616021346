#pragma once
/*
** Splitting a receipt's payment over its priced lines (lines whose total is above zero, in id
** order): the owner's item breakdown, the complete item-category split applied after a reviewed
** draft, and the editor the receipt page shows. Tax, discounts and fees are spread over the
** lines in proportion to their prices by exact allocation. Nothing here commits.
*/

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// The payment a receipt is linked to, as the split rules read it.
struct LinkedPayment {
    std::int64_t id = 0;
    std::optional<std::int64_t> amount_cents{};
    bool soft_duplicate = false;
    std::string reporting_kind{};
    std::optional<std::string> category{};  ///< its category name while that category is active
    std::int64_t split_count = 0;
};

/// The receipt's linked payment, or none when the receipt is unknown or unlinked. Only reads.
std::optional<LinkedPayment> linked_payment(Db& db, std::int64_t receipt_id);

/// The receipt's priced lines (every column plus `category_name` and `category_active`). Reads.
std::vector<Row> priced_receipt_lines(Db& db, std::int64_t receipt_id);

/// Per category in order of first appearance, "{category} ${amount}", joined by ", ".
std::string split_category_list(const std::vector<std::pair<std::string, std::int64_t>>& parts);

/*
** Saves the owner's item breakdown: one category id per priced line, in line order. Throws
** ValidationError with the breakdown's refusals ("Link or create a payment before saving an item
** breakdown.", "Edit the canonical linked transaction instead.", "Transfers cannot use a receipt
** item breakdown.", "The receipt items changed; reload the page and try again.", "Choose at least
** two categories for an item breakdown.", "Choose an active spending category for every item.")
** and those of the split rules. Gives each line its category ("manual item split") and writes a
** `receipt_item_split_saved` event.
*/
void save_receipt_item_breakdown(Db& db, std::int64_t receipt_id,
                                 const std::vector<std::int64_t>& line_ids,
                                 const std::vector<std::int64_t>& category_ids);

/// What a complete item-category split did.
struct CompleteItemSplit {
    int item_count = 0;
    int category_count = 0;
    std::string details;  ///< the category list
};

/*
** Splits the linked payment by the categories its priced lines already carry, when it qualifies:
** a linked, counted, non-transfer payment with a known amount and no splits, at least two priced
** lines, every one in an active category other than "Transfers", and at least two categories.
** Writes a `receipt_item_categories_applied` event whose details begin "{trigger}: ". None when
** the receipt does not qualify.
*/
std::optional<CompleteItemSplit> _apply_complete_receipt_item_split(Db& db, std::int64_t receipt_id,
                                                                    std::string_view trigger);

/*
** The item split editor of the receipt page: `rows` (id, name, line_total_cents, amount_cents,
** selected_category), `has_existing`, `has_unmapped_existing` and `ignored_item_count`. `lines`
** are all of the receipt's lines with `category_name`; `preview` the split preview (or null);
** `categories` the active category names; `existing_splits` the payment's split rows with
** `receipt_item_id` and `category_name`. Null when there is no payment, amount, or two priced
** lines, or for a transfer.
*/
nlohmann::json _receipt_item_split_editor(const std::optional<LinkedPayment>& payment,
                                          const std::vector<Row>& lines,
                                          const nlohmann::json& preview,
                                          const std::vector<std::string>& categories,
                                          const std::vector<Row>& existing_splits);

}  // namespace quorvanta::receipts
