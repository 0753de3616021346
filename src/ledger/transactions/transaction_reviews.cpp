/*
 * Finds the ledger rows that need a decision (no category, still pending, splits that do not add
 * up) and the months that hold rows. Each function runs its own queries and keeps no state, and
 * all of them leave out soft duplicates. The row lists come newest first, with the higher id first
 * on equal dates.
 */
#include "ledger/transactions/transaction_reviews.hpp"

namespace quorvanta::ledger {

std::vector<Row> uncategorized_transaction_rows(Db& db) {
    // A row split into at least two parts that sum to its amount needs no category of its own. For
    // -5000, parts of -3000 and -2000 hide the row, while -3000 and -1000 leave it listed. Without
    // splits the count test is false, so the row stays.
    return db.query(R"sql(
        SELECT t.id, t.posted_date, t.merchant, t.amount_cents, a.name AS account, t.updated_at,
               t.status, t.reporting_kind, t.retirement_excluded, t.notes
        FROM transactions AS t
        LEFT JOIN accounts AS a ON a.id = t.account_id
        WHERE +t.duplicate_of_id IS NULL AND t.category_id IS NULL
          AND t.excluded_from_reports = 0
          AND t.reporting_kind IN ('auto', 'income', 'refund', 'expense')
          AND NOT COALESCE((
              SELECT COUNT(*) >= 2 AND SUM(s.amount_cents) = t.amount_cents
              FROM transaction_splits AS s WHERE s.transaction_id = t.id), 0)
        ORDER BY t.posted_date DESC, t.id DESC)sql");
}

// Leaves out a pending row once a cleared duplicate points at it, and receipt rows dated on or
// after `current_month_start`. With 1 May as the start, a receipt row of 3 May is left out and one
// of 30 April is listed.
std::vector<Row> pending_transaction_rows(Db& db, std::string_view current_month_start) {
    return db.query(R"sql(
        SELECT t.id, t.posted_date, t.merchant, t.amount_cents, a.name AS account, t.updated_at,
               t.status, t.reporting_kind, t.retirement_excluded, t.notes, t.source
        FROM transactions AS t
        LEFT JOIN accounts AS a ON a.id = t.account_id
        WHERE +t.duplicate_of_id IS NULL AND t.status = 'pending'
          AND NOT EXISTS (
              SELECT 1 FROM transactions AS copy
              WHERE copy.duplicate_of_id = t.id AND copy.status = 'cleared')
          AND NOT (t.source = 'receipt' AND t.posted_date >= :month_start)
        ORDER BY t.posted_date DESC, t.id DESC)sql",
                    {{":month_start", current_month_start}});
}

std::vector<Row> unbalanced_split_rows(Db& db) {
    // The inner join starts from the splits, so a transaction without any never appears. A single
    // split is listed even when it equals the full amount.
    return db.query(R"sql(
        SELECT t.id, t.posted_date, t.merchant, t.amount_cents,
               COUNT(s.id) AS split_count, SUM(s.amount_cents) AS split_total_cents
        FROM transaction_splits AS s
        JOIN transactions AS t ON t.id = s.transaction_id
        WHERE +t.duplicate_of_id IS NULL
        GROUP BY t.id
        HAVING COUNT(s.id) < 2 OR SUM(s.amount_cents) <> t.amount_cents
        ORDER BY t.posted_date DESC, t.id DESC)sql");
}

/*
** Walks the posted-date index from month to month instead of reading every row: the newest date
** before the cursor names a month, and that month's own text is the next cursor, since it sorts
** before every date that starts with it.
*/
std::vector<std::string> transaction_months_before(Db& db, std::string_view month) {
    std::vector<std::string> months;
    std::string cursor(month);
    while (true) {
        // The comparison is strict, so the month passed in is not returned itself. Each month
        // found sorts below the cursor that led to it, which guarantees that the loop ends. Months
        // without rows are skipped, at a cost of one query per month found plus a last one that
        // finds nothing.
        const Value found = db.scalar(R"sql(
            SELECT substr(posted_date, 1, 7) FROM transactions
            WHERE posted_date < :cursor AND +duplicate_of_id IS NULL
            ORDER BY posted_date DESC LIMIT 1)sql",
                                      {{":cursor", cursor}});
        if (found.is_null()) break;
        cursor = found.as_text();
        months.push_back(cursor);
    }
    return months;
}

}  // namespace quorvanta::ledger
