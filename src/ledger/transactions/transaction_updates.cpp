/*
 * Applies narrow updates to single rows of the transactions table, or to all rows that share a
 * duplicate link. Each function is one UPDATE that leaves unnamed columns alone, so callers
 * combine them for larger changes. None of them checks its input or the row's current state
 * beforehand. An id that matches no row changes nothing and raises no error, so callers that need
 * the row to exist must check that first.
 */
#include "ledger/transactions/transaction_updates.hpp"

#include <string>

#include "core/clock.hpp"

namespace quorvanta::ledger {

namespace {

// Gives the functions here that stamp updated_at one shared text format for the current time.
std::string now_timestamp() { return clock::sql_timestamp(clock::now()); }

}  // namespace

void set_transaction_category(Db& db, std::int64_t transaction_id,
                              std::optional<std::int64_t> category_id) {
    // An empty optional is bound as NULL, which clears the category. The reporting kind and the
    // exclusion flag stay as they are.
    db.execute(R"sql(
        UPDATE transactions SET category_id = :category_id, updated_at = :now
        WHERE id = :id)sql",
               {{":category_id", category_id}, {":now", now_timestamp()}, {":id", transaction_id}});
}

void classify_transaction(Db& db, std::int64_t transaction_id,
                          std::optional<std::int64_t> category_id, std::string_view reporting_kind,
                          bool excluded_from_reports) {
    // All three values overwrite what is stored, even when the category is empty. Use
    // take_missing_details where the row's own values should win.
    db.execute(R"sql(
        UPDATE transactions
        SET category_id = :category_id, reporting_kind = :kind,
            excluded_from_reports = :excluded, updated_at = :now
        WHERE id = :id)sql",
               {{":category_id", category_id},
                {":kind", reporting_kind},
                {":excluded", excluded_from_reports},
                {":now", now_timestamp()},
                {":id", transaction_id}});
}

void mark_transfer_side(Db& db, std::int64_t transaction_id) {
    // Kind and exclusion are set in one statement, so the row is never stored as a transfer that
    // still counts in reports.
    db.execute(R"sql(
        UPDATE transactions
        SET reporting_kind = 'transfer', excluded_from_reports = 1, updated_at = :now
        WHERE id = :id)sql",
               {{":now", now_timestamp()}, {":id", transaction_id}});
}

void take_missing_details(Db& db, std::int64_t transaction_id,
                          std::optional<std::int64_t> category_id, std::string_view notes,
                          std::string_view reporting_kind) {
    // Each column is decided on its own from the row's old values. A row with category 5, empty
    // notes and kind auto, given 7, "lunch" and refund, ends with 5, "lunch" and refund. Notes
    // that are NULL do not equal the empty string and stay NULL.
    db.execute(R"sql(
        UPDATE transactions
        SET category_id = COALESCE(category_id, :category_id),
            notes = CASE WHEN notes = '' THEN :notes ELSE notes END,
            reporting_kind = CASE WHEN reporting_kind = 'auto' THEN :kind
                                  ELSE reporting_kind END,
            updated_at = :now
        WHERE id = :id)sql",
               {{":category_id", category_id},
                {":notes", notes},
                {":kind", reporting_kind},
                {":now", now_timestamp()},
                {":id", transaction_id}});
}

void link_duplicate(Db& db, std::int64_t duplicate_id, std::int64_t canonical_id,
                    bool stamp_updated_at) {
    // A separate statement is needed because the stamping one always sets updated_at.
    if (!stamp_updated_at) {
        db.execute("UPDATE transactions SET duplicate_of_id = :canonical WHERE id = :duplicate",
                   {{":canonical", canonical_id}, {":duplicate", duplicate_id}});
        return;
    }
    db.execute(
        R"sql(
        UPDATE transactions SET duplicate_of_id = :canonical, updated_at = :now
        WHERE id = :duplicate)sql",
        {{":canonical", canonical_id}, {":now", now_timestamp()}, {":duplicate", duplicate_id}});
}

void repoint_duplicate_links(Db& db, std::int64_t from_id, std::int64_t to_id) {
    // Moves only the rows that point at from_id; from_id itself gets its link through
    // link_duplicate. If 12 points at 7 and 7 is folded into 3, calling this with 7 and 3 makes 12
    // point at 3. The row to_id must not itself be linked to from_id, or it would end up pointing
    // at itself.
    db.execute(R"sql(
        UPDATE transactions SET duplicate_of_id = :keeper WHERE duplicate_of_id = :duplicate)sql",
               {{":keeper", to_id}, {":duplicate", from_id}});
}

void fill_missing_references(Db& db, std::int64_t transaction_id,
                             std::optional<std::int64_t> category_id,
                             std::optional<std::int64_t> account_id) {
    // Category and account are filled independently, so a row with an account but no category
    // gains just the category. An empty argument leaves a missing value missing, and updated_at is
    // stamped even when nothing was filled.
    db.execute(R"sql(
        UPDATE transactions SET category_id = COALESCE(category_id, :category),
                                account_id = COALESCE(account_id, :account), updated_at = :now
        WHERE id = :id)sql",
               {{":category", category_id},
                {":account", account_id},
                {":now", now_timestamp()},
                {":id", transaction_id}});
}

void set_receipt_path(Db& db, std::int64_t transaction_id, std::string_view receipt_path) {
    // Replaces any path already stored, unlike the edit in update_transaction, which keeps the old
    // path when none is given.
    db.execute("UPDATE transactions SET receipt_path = :path WHERE id = :id",
               {{":path", receipt_path}, {":id", transaction_id}});
}

void touch_transaction(Db& db, std::int64_t transaction_id) {
    // Lets a caller mark the row as changed when the change itself lies in another table.
    db.execute("UPDATE transactions SET updated_at = :now WHERE id = :id",
               {{":now", now_timestamp()}, {":id", transaction_id}});
}

}  // namespace quorvanta::ledger
