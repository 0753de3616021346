/*
 * Reads and sets the link between receipts and transactions. Several receipts may point at one
 * transaction, and lookups order them by id.
 */
#include "receipts/receipt_links.hpp"

#include <cstdlib>

#include "core/clock.hpp"

namespace quorvanta::receipts {

std::optional<Row> receipt_row(Db& db, std::int64_t receipt_id) {
    return db.query_one("SELECT * FROM receipts WHERE id = :id", {{":id", receipt_id}});
}

// Gives the lowest receipt id, or no value when the transaction has none.
std::optional<std::int64_t> first_receipt_of_transaction(Db& db, std::int64_t transaction_id) {
    return db
        .scalar("SELECT id FROM receipts WHERE transaction_id = :id ORDER BY id LIMIT 1",
                {{":id", transaction_id}})
        .opt_int();
}

std::vector<std::int64_t> receipts_of_transaction(Db& db, std::int64_t transaction_id) {
    std::vector<std::int64_t> ids;
    for (const auto& row :
         db.query("SELECT id FROM receipts WHERE transaction_id = :id ORDER BY id",
                  {{":id", transaction_id}})) {
        ids.push_back(row.integer("id"));
    }
    return ids;
}

// The link is set either way; only the status depends on the amounts. Signs are ignored, so a
// transaction of -1250 matches a total of 1250, while a total of 1249 or a missing one gives
// "needs_review".
void attach_receipt(Db& db, std::int64_t receipt_id, std::int64_t transaction_id,
                    std::int64_t transaction_amount_cents) {
    const Value total =
        db.scalar("SELECT total_cents FROM receipts WHERE id = :id", {{":id", receipt_id}});
    const bool matched = !total.is_null() && total.as_int() == std::llabs(transaction_amount_cents);
    db.execute(R"sql(
        UPDATE receipts SET transaction_id = :transaction_id, status = :status, updated_at = :now
        WHERE id = :id)sql",
               {{":transaction_id", transaction_id},
                {":status", matched ? "matched" : "needs_review"},
                {":now", clock::sql_timestamp(clock::now())},
                {":id", receipt_id}});
}

}  // namespace quorvanta::receipts
