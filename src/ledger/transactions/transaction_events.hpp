#pragma once
/// The ledger's log of matching and review decisions (`reconciliation_events`): one row per
/// decision about a transaction or a receipt, never changed afterwards.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Appends one decision, stamped now by the one clock. Never commits.
void record_reconciliation_event(Db& db, std::optional<std::int64_t> transaction_id,
                                 std::string_view action, std::optional<int> score,
                                 std::string_view details,
                                 std::optional<std::int64_t> receipt_id = std::nullopt);

/// True when the transaction carries a decision with that action. Only reads.
bool has_reconciliation_event(Db& db, std::int64_t transaction_id, std::string_view action);

}  // namespace quorvanta::ledger
