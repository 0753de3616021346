/*
 * Keeps the SQL for reconciliation_queue behind small functions that work on the caller's Db. A
 * row enters through queue_import_review(), is listed while its status is 'pending', and leaves
 * that state through mark_import_review_resolved(); release_resolved_review() later deletes a
 * settled row to free its identity. Accounts and categories are stored in the queue as text, which
 * is why renames have to be carried over here. The caller owns the transaction and so decides what
 * is saved together with each change.
 */
#include "ledger/imports/review_queue.hpp"

#include "core/clock.hpp"
#include "core/row_json.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

// The insert names neither status nor created_at, so both are left to the table. The incoming
// row's own status goes into transaction_status, which is separate from the queue's status, and
// the category comes from the entry rather than from the row.
void queue_import_review(Db& db, const IncomingTransaction& row, const ReviewQueueEntry& entry) {
    db.execute(R"sql(
        INSERT INTO reconciliation_queue (
            external_id, posted_date, merchant, raw_description, amount_cents, category_name,
            account_name, notes, source, transaction_status, excluded_from_reports,
            reporting_kind, candidate_transaction_id, score, review_reason)
        VALUES (
            :external_id, :posted_date, :merchant, :raw_description, :amount_cents,
            :category_name, :account_name, :notes, :source, :status, :excluded,
            :reporting_kind, :candidate_id, :score, :reason))sql",
               {{":external_id", entry.identity},
                {":posted_date", row.posted_date},
                {":merchant", row.merchant},
                {":raw_description", row.raw_description},
                {":amount_cents", row.amount_cents},
                {":category_name", entry.category_name},
                {":account_name", row.account},
                {":notes", row.notes},
                {":source", row.source},
                {":status", row.status},
                {":excluded", row.excluded_from_reports},
                {":reporting_kind", row.reporting_kind},
                {":candidate_id", entry.candidate_id},
                {":score", entry.score},
                {":reason", entry.reason}});
}

std::vector<std::pair<std::string, std::string>> queued_review_statuses(Db& db) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : db.query("SELECT external_id, status FROM reconciliation_queue")) {
        // Columns are read by position, so the SELECT has to keep external_id first and status
        // second.
        out.emplace_back(row[0].as_text(), row[1].as_text());
    }
    return out;
}

bool release_resolved_review(Db& db, std::string_view identity, std::string_view details) {
    // A pending row does not match, so a decision still waiting is left alone and the answer is
    // false.
    const auto review = db.query_one(R"sql(
        SELECT * FROM reconciliation_queue
        WHERE external_id = :identity AND status IN ('imported', 'merged'))sql",
                                     {{":identity", identity}});
    if (!review) return false;
    // The whole row goes into the audit as JSON, since the queue no longer holds it after the
    // delete.
    record_audit(db, "reconciliation_queue", review->integer("id"), "released_for_reimport",
                 row_json(*review), std::nullopt, details);
    db.execute("DELETE FROM reconciliation_queue WHERE id = :id", {{":id", review->integer("id")}});
    return true;
}

std::optional<Row> import_review_row(Db& db, std::int64_t review_id) {
    return db.query_one("SELECT * FROM reconciliation_queue WHERE id = :id", {{":id", review_id}});
}

// Matches on the id alone, so the caller has to know that the row is still pending; an unknown id
// updates nothing.
void mark_import_review_resolved(Db& db, std::int64_t review_id, std::string_view status,
                                 std::string_view action) {
    db.execute(R"sql(
        UPDATE reconciliation_queue
        SET status = :status, resolution_action = :action, resolved_at = :now
        WHERE id = :id)sql",
               {{":status", status},
                {":action", action},
                {":now", clock::sql_timestamp(clock::now())},
                {":id", review_id}});
}

// The left joins keep a pending row that has no candidate. The candidate_ aliases stop the joined
// columns from clashing with the queue's own posted_date and merchant, and the id settles the
// order of rows created at the same time.
std::vector<Row> pending_import_reviews(Db& db) {
    return db.query(R"sql(
        SELECT q.*, t.posted_date AS candidate_date, t.merchant AS candidate_merchant,
               t.amount_cents AS candidate_amount_cents, t.source AS candidate_source,
               a.name AS candidate_account
        FROM reconciliation_queue q
        LEFT JOIN transactions t ON t.id = q.candidate_transaction_id
        LEFT JOIN accounts a ON a.id = t.account_id
        WHERE q.status = 'pending' ORDER BY q.created_at DESC, q.id DESC)sql");
}

std::int64_t pending_reviews_naming_account(Db& db, std::string_view account_name) {
    return db
        .scalar(R"sql(
            SELECT COUNT(*) FROM reconciliation_queue
            WHERE status = 'pending' AND account_name = :name COLLATE NOCASE)sql",
                {{":name", account_name}})
        .as_int();
}

// An unknown account, a resolved review and a different name all make the count 0, so false does
// not tell them apart.
bool pending_review_names_account(Db& db, std::int64_t review_id, std::int64_t account_id) {
    return db.scalar(R"sql(
        SELECT COUNT(*) FROM reconciliation_queue q JOIN accounts a ON a.id = :account_id
        WHERE q.id = :review_id AND q.status = 'pending'
          AND q.account_name = a.name COLLATE NOCASE)sql",
                     {{":account_id", account_id}, {":review_id", review_id}})
               .as_int() != 0;
}

// Resolved rows keep the name they were decided under, whereas rename_review_category() has no
// status test. A change of case alone, such as "checking" to "Checking", works too, because the
// match ignores case and the new spelling is written.
void rename_pending_review_account(Db& db, std::string_view from_name, std::string_view to_name) {
    db.execute(R"sql(
        UPDATE reconciliation_queue SET account_name = :target_name
        WHERE status = 'pending' AND account_name = :source_name COLLATE NOCASE)sql",
               {{":target_name", to_name}, {":source_name", from_name}});
}

void rename_review_category(Db& db, std::string_view from_name, std::string_view to_name) {
    db.execute(R"sql(
        UPDATE reconciliation_queue SET category_name = :target_name
        WHERE category_name = :source_name COLLATE NOCASE)sql",
               {{":target_name", to_name}, {":source_name", from_name}});
}

std::int64_t pending_import_review_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM reconciliation_queue WHERE status = 'pending'").as_int();
}

}  // namespace quorvanta::ledger
