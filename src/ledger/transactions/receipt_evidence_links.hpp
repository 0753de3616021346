#pragma once
/*
** The ledger's side of removing a receipt's evidence: which rows carry the receipt (splits made
** from its lines, payments it made, rows naming its file), and unlinking or removing them while
** the amounts and categories the owner kept stay. Nothing here commits or audits; the caller
** removes the history of what it deletes.
*/

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// The transactions with a split tied to one of the receipt lines, in id order. Reads only.
std::vector<std::int64_t> split_transactions_for_items(Db& db,
                                                       const std::vector<std::int64_t>& item_ids);

/// The transactions a receipt made: source `receipt` and the given `external_id`. Reads only.
std::vector<Row> transactions_with_receipt_identity(Db& db, std::string_view external_id);

/// The transactions whose `receipt_path` is `file_name`, in id order. Reads only.
std::vector<Row> transactions_naming_receipt_file(Db& db, std::string_view file_name);

/// Clears the row's `receipt_path` when it is `file_name`, stamping `updated_at`.
void clear_receipt_file(Db& db, std::int64_t transaction_id, std::string_view file_name);

/*
** Each split tied to one of the lines keeps its category and amount, loses the line and gets
** `notes` and a new `updated_at`.
*/
void detach_receipt_item_splits(Db& db, const std::vector<std::int64_t>& item_ids,
                                std::string_view notes);

/// Deletes the receipt's reconciliation events.
void delete_receipt_reconciliation_events(Db& db, std::int64_t receipt_id);

/*
** Deletes a row the receipt made, without an audit entry: the caller deletes the row's whole
** history with it. Its splits and transfer memberships go with it.
*/
void erase_receipt_made_transaction(Db& db, std::int64_t transaction_id);

}  // namespace quorvanta::ledger
