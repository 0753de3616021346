/*
 * Appends decisions to `reconciliation_events` and looks them up by transaction and action, both
 * through the connection the caller passes in.
 */
#include "ledger/transactions/transaction_events.hpp"

#include "core/clock.hpp"

namespace quorvanta::ledger {

// Either id may be empty, and is then bound as no value. The timestamp is taken here, so an event
// queued in a TransactionBatch carries the time of the flush, not of add_event().
void record_reconciliation_event(Db& db, std::optional<std::int64_t> transaction_id,
                                 std::string_view action, std::optional<int> score,
                                 std::string_view details, std::optional<std::int64_t> receipt_id) {
    db.execute(R"sql(
        INSERT INTO reconciliation_events (
            transaction_id, receipt_id, action, score, details, created_at)
        VALUES (:transaction_id, :receipt_id, :action, :score, :details, :created_at))sql",
               {{":transaction_id", transaction_id},
                {":receipt_id", receipt_id},
                {":action", action},
                {":score", score},
                {":details", details},
                {":created_at", clock::sql_timestamp(clock::now())}});
}

bool has_reconciliation_event(Db& db, std::int64_t transaction_id, std::string_view action) {
    // The query selects the constant 1, so a null result can only mean that no row matched.
    return !db.scalar(R"sql(
        SELECT 1 FROM reconciliation_events
        WHERE transaction_id = :id AND action = :action LIMIT 1)sql",
                      {{":id", transaction_id}, {":action", action}})
                .is_null();
}

}  // namespace quorvanta::ledger
