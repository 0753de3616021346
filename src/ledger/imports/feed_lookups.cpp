/*
 * Answers a feed's questions with one SELECT per call on the caller's connection, keeping no state
 * between calls. Both account lookups turn their row into a result through the same helper, so
 * their column lists must stay in step.
 */
#include "ledger/imports/feed_lookups.hpp"

namespace quorvanta::ledger {

namespace {

// Reads columns by name; any nonzero `active` becomes true.
FeedAccount account_of(const Row& row) {
    return {row.integer("id"), row.text("name"), row.text("kind"), row.integer("active") != 0};
}

}  // namespace

std::optional<FeedAccount> feed_account(Db& db, std::int64_t account_id) {
    const auto row = db.query_one("SELECT id, name, kind, active FROM accounts WHERE id = :id",
                                  {{":id", account_id}});
    if (!row) return std::nullopt;
    return account_of(*row);
}

// When several active names match, the lowest id wins. SQLite's built-in lower() folds only ASCII
// letters, so "É" and "é" stay different.
std::optional<FeedAccount> active_account_named(Db& db, std::string_view name) {
    const auto row = db.query_one(R"sql(
        SELECT id, name, kind, active FROM accounts
        WHERE active = 1 AND lower(name) = lower(:name) ORDER BY id LIMIT 1)sql",
                                  {{":name", name}});
    if (!row) return std::nullopt;
    return account_of(*row);
}

// MAX over no rows yields NULL, hence an empty optional. Soft duplicates count too, and YYYY-MM-DD
// text sorts in date order.
std::optional<std::string> latest_posted_date(Db& db, std::int64_t account_id) {
    return db
        .scalar("SELECT MAX(posted_date) FROM transactions WHERE account_id = :id",
                {{":id", account_id}})
        .opt_text();
}

std::optional<std::int64_t> transaction_with_external_id(Db& db, std::string_view external_id) {
    return db
        .scalar("SELECT id FROM transactions WHERE external_id = :external_id",
                {{":external_id", external_id}})
        .opt_int();
}

// The constant 1 comes back only when a row matches, so null means not held; an identity with
// status 'imported' or 'merged' gives false.
bool held_for_review(Db& db, std::string_view external_id) {
    return !db.scalar(R"sql(
        SELECT 1 FROM reconciliation_queue
        WHERE external_id = :external_id AND status IN ('pending', 'dismissed'))sql",
                      {{":external_id", external_id}})
                .is_null();
}

std::vector<FeedCandidate> same_day_same_amount_rows(Db& db, std::int64_t account_id,
                                                     std::string_view date,
                                                     std::int64_t amount_cents) {
    std::vector<FeedCandidate> rows;
    // Equal charges stay separate: two rows of 500 cents on one day give two candidates.
    for (const auto& row :
         db.query(R"sql(
            SELECT id, merchant FROM transactions
            WHERE account_id = :account AND posted_date = :date AND amount_cents = :cents
              AND duplicate_of_id IS NULL
            ORDER BY id)sql",
                  {{":account", account_id}, {":date", date}, {":cents", amount_cents}})) {
        rows.push_back({row.integer("id"), row.text("merchant")});
    }
    return rows;
}

}  // namespace quorvanta::ledger
