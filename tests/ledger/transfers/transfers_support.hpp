/*
 * Gives each test a profile of its own with one connection to its database. The insert helpers
 * return the new row's id, which later calls take as account, category or transaction id.
 * Committing is left to the test, which must do it before anything on another connection reads the
 * rows.
 */
#pragma once
/// Seeding helpers for the transfer tests: accounts, transfer rows and SimpleFIN card mappings
/// written straight into a throwaway profile.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::transfer_tests {

struct Ledger {
    TestProfile profile;
    // Has to stay below profile: members are built in order of declaration and this one is opened
    // from it, and in destruction the connection goes first.
    std::unique_ptr<Db> db = profile.db();

    std::int64_t account(const std::string& name, const std::string& kind = "checking",
                         bool active = true) {
        db->execute("INSERT INTO accounts (name, kind, active) VALUES (:name, :kind, :active)",
                    {{":name", name}, {":kind", kind}, {":active", active ? 1 : 0}});
        return db->last_insert_rowid();
    }

    // Looks up a category that must already exist; nothing here creates one.
    std::int64_t category_id(const std::string& name) {
        return db->scalar("SELECT id FROM categories WHERE name = :name", {{":name", name}})
            .as_int();
    }

    /// A row of kind `transfer` unless another kind or a category is given.
    std::int64_t row(const std::string& date, std::int64_t cents,
                     std::optional<std::int64_t> account_id,
                     const std::string& merchant = "Transfer", const std::string& kind = "transfer",
                     std::optional<std::int64_t> category = std::nullopt) {
        // An absent account or category is stored as NULL, not as 0.
        db->execute(R"sql(
            INSERT INTO transactions (posted_date, merchant, amount_cents, account_id,
                                      reporting_kind, category_id)
            VALUES (:date, :merchant, :cents, :account, :kind, :category))sql",
                    {{":date", date},
                     {":merchant", merchant},
                     {":cents", cents},
                     {":account", account_id},
                     {":kind", kind},
                     {":category", category}});
        return db->last_insert_rowid();
    }

    // The query must yield a single integer.
    std::int64_t count(const std::string& sql) { return db->scalar(sql).as_int(); }

    void commit() { db->commit(); }
};

}  // namespace quorvanta::transfer_tests
