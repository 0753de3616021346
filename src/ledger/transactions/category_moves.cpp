/*
 * Counts how transactions and splits use categories, and points them from one category to another.
 * The two tables are handled apart, so emptying a category takes both moves. The months of the
 * affected splits must be read before the splits move, because afterwards the old category no
 * longer leads to them.
 */
#include "ledger/transactions/category_moves.hpp"

namespace quorvanta::ledger {

namespace {

// The query must return the category id first and the count second. A category without rows is
// missing from the map, not present with zero.
std::map<std::int64_t, std::int64_t> counts(Db& db, std::string_view sql) {
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& row : db.query(sql)) out[row[0].as_int()] = row[1].as_int();
    return out;
}

}  // namespace

std::map<std::int64_t, std::int64_t> transaction_counts_by_category(Db& db) {
    return counts(db, R"sql(
        SELECT category_id, COUNT(*) FROM transactions
        WHERE category_id IS NOT NULL GROUP BY category_id)sql");
}

std::map<std::int64_t, std::int64_t> split_counts_by_category(Db& db) {
    return counts(db, "SELECT category_id, COUNT(*) FROM transaction_splits GROUP BY category_id");
}

std::vector<std::string> months_with_splits_in_category(Db& db, std::int64_t category_id) {
    std::vector<std::string> months;
    // The first seven characters of "2024-03-15" give "2024-03", so text order is also date order.
    // DISTINCT lists a month once however many splits it holds.
    for (const auto& row : db.query(R"sql(
            SELECT DISTINCT substr(t.posted_date, 1, 7) AS month
            FROM transaction_splits AS s JOIN transactions AS t ON t.id = s.transaction_id
            WHERE s.category_id = :category
            ORDER BY month)sql",
                                    {{":category", category_id}})) {
        months.push_back(row.text("month"));
    }
    return months;
}

std::int64_t move_transactions_to_category(Db& db, std::int64_t from, std::int64_t to) {
    db.execute(R"sql(
        UPDATE transactions SET category_id = :to, updated_at = CURRENT_TIMESTAMP
        WHERE category_id = :from)sql",
               {{":from", from}, {":to", to}});
    // Read straight after the UPDATE, before another statement can replace the count.
    return db.changes();
}

std::int64_t move_splits_to_category(Db& db, std::int64_t from, std::int64_t to) {
    db.execute(R"sql(
        UPDATE transaction_splits SET category_id = :to, updated_at = CURRENT_TIMESTAMP
        WHERE category_id = :from)sql",
               {{":from", from}, {":to", to}});
    return db.changes();
}

}  // namespace quorvanta::ledger
