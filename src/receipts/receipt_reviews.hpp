#pragma once
/// Receipts that still need the owner: unmatched or unread ones, and website orders that arrived
/// as more than one different file. Everything here only reads.

#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/*
** Receipts not matched, or with any reading (extraction) still in draft; purchase date (or
** creation time without one) newest first, then id. Columns: id, transaction_id, status,
** merchant, original_filename, purchase_date, total_cents, created_at, updated_at, has_draft
** (0 or 1), extraction_status and validation_json (of the newest reading, NULL without one).
*/
std::vector<Row> receipts_to_review(Db& db);

/*
** Website captures (source kind `web_download`) with a non-blank order id, grouped by merchant
** without regard to case and order id, where the group holds more than one distinct file digest;
** by the group's lowest receipt id. Columns: lowest_id, merchant (of the lowest-id receipt),
** order_id, receipt_ids (ascending, joined by commas), receipt_count, distinct_files.
*/
std::vector<Row> repeated_web_orders(Db& db);

}  // namespace quorvanta::receipts
