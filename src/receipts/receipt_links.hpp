#pragma once
/// Which transaction a receipt belongs to: what the ledger reads of that link, and the one write
/// that moves a receipt onto a transaction.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// The receipt's stored row (every column), or none. Only reads.
std::optional<Row> receipt_row(Db& db, std::int64_t receipt_id);

/// The lowest-id receipt attached to the transaction, or none. Only reads.
std::optional<std::int64_t> first_receipt_of_transaction(Db& db, std::int64_t transaction_id);

/// The receipts attached to the transaction, by id. Only reads.
std::vector<std::int64_t> receipts_of_transaction(Db& db, std::int64_t transaction_id);

/*
** Attaches the receipt to the transaction. The receipt is `matched` when its total equals the
** magnitude of the transaction's amount, else `needs_review`. Stamps `updated_at`; never commits.
*/
void attach_receipt(Db& db, std::int64_t receipt_id, std::int64_t transaction_id,
                    std::int64_t transaction_amount_cents);

}  // namespace quorvanta::receipts
