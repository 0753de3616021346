#pragma once
// Seeding helpers shared by the account tests. A fresh profile already holds
// "Cash" (id 1), which mirrors the legacy cash_cents column.

#include <cstdint>
#include <functional>
#include <string>

#include "core/db.hpp"
#include "ledger/accounts/accounting.hpp"
#include "support/test_client.hpp"

namespace quorvanta::account_tests {

/// Creates and commits an account; `adjust` may change the settings first.
inline std::int64_t add_account(Db& db, const std::string& name,
                                const std::function<void(ledger::AccountInput&)>& adjust = {}) {
    ledger::AccountInput input;
    input.name = name;
    input.kind = "checking";
    if (adjust) adjust(input);
    const std::int64_t id = ledger::save_account(db, std::nullopt, input);
    db.commit();
    return id;
}

/// Inserts and commits one transaction.
inline std::int64_t add_transaction(Db& db, std::int64_t account_id, const std::string& date,
                                    std::int64_t amount_cents = -1000) {
    db.execute(
        R"sql(
        INSERT INTO transactions (posted_date, merchant, amount_cents, account_id)
        VALUES (:date, 'Corner Shop', :amount, :account))sql",
        {{":date", date}, {":amount", amount_cents}, {":account", account_id}});
    db.commit();
    return db.last_insert_rowid();
}

/// Closes the months and commits.
inline void close_months(Db& db, std::initializer_list<const char*> months) {
    for (const char* month : months) {
        db.execute("INSERT INTO month_reconciliations (month) VALUES (:month)",
                   {{":month", month}});
    }
    db.commit();
}

/// The closed months, oldest first, joined by blanks.
inline std::string closed_months(Db& db) {
    std::string out;
    for (const auto& row : db.query("SELECT month FROM month_reconciliations ORDER BY month")) {
        if (!out.empty()) out += " ";
        out += row[0].as_text();
    }
    return out;
}

inline std::int64_t count(Db& db, const std::string& sql, const Params& params = {}) {
    return db.scalar(sql, params).as_int();
}

/// Follows a redirect and returns the page it lands on.
inline std::string landing_page(TestClient& client, const web::Response& res) {
    return client.follow(res).body;
}

}  // namespace quorvanta::account_tests
