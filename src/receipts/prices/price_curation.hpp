#pragma once
/// The curation queue of price observations, and the owner's choice of a line's price status.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/*
** One receipt line as the curation queue shows it. `line` holds every column of the line plus
** the receipt's `merchant`, `purchase_date`, `receipt_status`, `transaction_id`, `file_sha256`
** and `receipt_currency`, the `product_name`, the draft's `engine` and `model`, and the linked
** payment's `transaction_duplicate_of_id`, `transaction_excluded_from_reports`,
** `transaction_amount_cents`, `transaction_reporting_kind` and `transaction_category_name`.
*/
struct PriceCurationRow {
    Row line;
    std::string curation_reason;
    bool missing_unit = false;         ///< no comparable package size
    bool counted_transaction = false;  ///< the receipt is matched to one counted purchase
    bool can_include = false;          ///< a manual inclusion could be accepted
};

/// The stale-inclusion sentence (a payment that stopped being one counted purchase).
inline constexpr std::string_view STALE_INCLUSION_REASON =
    "Included status is stale because the linked transaction is no longer one canonical counted "
    "purchase.";

/// Every receipt line, newest purchase first, then line id descending. Only reads.
std::vector<PriceCurationRow> price_curation_queue(Db& db);

/// The row as a page or the quality inbox uses it: the line's columns and the four values.
nlohmann::json curation_row_json(const PriceCurationRow& row);

/*
** Sets a line's price status by hand (`included`, `review` or `excluded`) with the owner's
** reason, marking it manual so that recomputation leaves it alone. An inclusion needs a USD
** receipt matched to one counted purchase, a comparable package unit and an included automatic
** state. Returns the row as read before (with the receipt's `receipt_status`,
** `receipt_transaction_id` and `receipt_currency`) and the line after. Throws ValidationError.
** Never commits.
*/
std::pair<Row, Row> set_price_item_status(Db& db, std::int64_t item_id, std::string_view status,
                                          std::string_view reason = "");

}  // namespace quorvanta::receipts
