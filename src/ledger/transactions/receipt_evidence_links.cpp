/*
 * Finds the ledger rows tied to a receipt, then unlinks or deletes them. The ties are separate: a
 * split's receipt line, a transaction's receipt source and external id, its file name, and an
 * event's receipt id. Lookups must run before the changes, which remove the very values they
 * search by.
 */
#include "ledger/transactions/receipt_evidence_links.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace quorvanta::ledger {

namespace {

std::string now_timestamp() { return clock::sql_timestamp(clock::now()); }

/// The ids as a JSON array, for `json_each`, so one statement takes a list of any length.
std::string id_list(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

}  // namespace

std::vector<std::int64_t> split_transactions_for_items(Db& db,
                                                       const std::vector<std::int64_t>& item_ids) {
    std::vector<std::int64_t> ids;
    if (item_ids.empty()) return ids;
    // DISTINCT returns a transaction once even when several of its splits match. The ids 4 and 9
    // are bound as the single text "[4,9]", which json_each turns back into rows.
    for (const Row& row : db.query(R"sql(
            SELECT DISTINCT transaction_id FROM transaction_splits
            WHERE receipt_item_id IN (SELECT value FROM json_each(:ids))
            ORDER BY transaction_id)sql",
                                   {{":ids", id_list(item_ids)}})) {
        ids.push_back(row.integer("transaction_id"));
    }
    return ids;
}

std::vector<Row> transactions_with_receipt_identity(Db& db, std::string_view external_id) {
    // Both conditions are needed: a row from another source may carry the same external id and
    // must not count as made by the receipt.
    return db.query(R"sql(
        SELECT * FROM transactions WHERE source = 'receipt' AND external_id = :external
        ORDER BY id)sql",
                    {{":external", external_id}});
}

std::vector<Row> transactions_naming_receipt_file(Db& db, std::string_view file_name) {
    return db.query("SELECT * FROM transactions WHERE receipt_path = :path ORDER BY id",
                    {{":path", file_name}});
}

void clear_receipt_file(Db& db, std::int64_t transaction_id, std::string_view file_name) {
    // The path is tested again in the UPDATE, so a row that meanwhile names another file keeps
    // both its link and its old timestamp.
    db.execute(R"sql(
        UPDATE transactions SET receipt_path = NULL, updated_at = :now
        WHERE id = :id AND receipt_path = :path)sql",
               {{":now", now_timestamp()}, {":id", transaction_id}, {":path", file_name}});
}

void detach_receipt_item_splits(Db& db, const std::vector<std::int64_t>& item_ids,
                                std::string_view notes) {
    if (item_ids.empty()) return;
    // The given notes replace whatever each split held before. A second call with the same ids
    // changes nothing, since the first one cleared the links it matches on.
    db.execute(R"sql(
        UPDATE transaction_splits SET receipt_item_id = NULL, notes = :notes, updated_at = :now
        WHERE receipt_item_id IN (SELECT value FROM json_each(:ids)))sql",
               {{":notes", notes}, {":now", now_timestamp()}, {":ids", id_list(item_ids)}});
}

void delete_receipt_reconciliation_events(Db& db, std::int64_t receipt_id) {
    db.execute("DELETE FROM reconciliation_events WHERE receipt_id = :id", {{":id", receipt_id}});
}

void erase_receipt_made_transaction(Db& db, std::int64_t transaction_id) {
    // Deletes by id alone without looking at the source, so the caller must already have
    // established that the receipt made this row.
    db.execute("DELETE FROM transactions WHERE id = :id", {{":id", transaction_id}});
}

}  // namespace quorvanta::ledger
