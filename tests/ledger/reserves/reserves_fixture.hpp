/*
 * Seeds ledger rows with direct SQL and drives the pages through a test client, so tests can
 * compare what a request answers with what the database holds. The seeding helpers write over db()
 * and do not commit; a test calls commit() before a request has to see its rows. The posting
 * helpers first fetch a page when the client has no form token yet. The reading helpers then query
 * the same connection for the outcome.
 */
#pragma once
// A profile with a connection and a client for the reserve and snapshot grid tests, and seeding
// helpers over SQL. A fresh profile holds the account "Cash", which carries the key cash_cents.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/db.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::reserve_tests {

class Reserves : public ::testing::Test {
protected:
    Reserves() : db_(profile_.db()), client_(profile_.client()) {}

    Db& db() { return *db_; }
    // Does nothing when no transaction is open, so a test may call it after any mix of helpers.
    void commit() {
        if (db_->in_transaction()) db_->commit();
    }
    std::int64_t count(const std::string& sql, const Params& params = {}) {
        return db_->scalar(sql, params).as_int();
    }
    // The key names the snapshot grid column the account feeds, such as roth_ira_cents; without
    // one it is stored as null.
    std::int64_t account(const std::string& name, const std::string& kind,
                         const std::string& side = "asset", bool active = true,
                         std::optional<std::string> key = std::nullopt) {
        db_->execute(R"sql(
            INSERT INTO accounts (name, kind, balance_side, active, legacy_snapshot_key)
            VALUES (:name, :kind, :side, :active, :key))sql",
                     {{":name", name},
                      {":kind", kind},
                      {":side", side},
                      {":active", active},
                      {":key", key}});
        return db_->last_insert_rowid();
    }
    // The record id is set just when an evidence type is given, so the two columns are filled or
    // null together. Debts are passed as positive cents.
    void balance(std::int64_t account_id, const std::string& date, std::int64_t cents,
                 std::optional<std::string> evidence = std::nullopt) {
        db_->execute(R"sql(
            INSERT INTO account_balance_snapshots (account_id, as_of_date, balance_cents,
                                                   evidence_type, evidence_record_id)
            VALUES (:account, :date, :cents, :evidence, :record))sql",
                     {{":account", account_id},
                      {":date", date},
                      {":cents", cents},
                      {":evidence", evidence},
                      {":record", evidence ? Value(7) : Value()}});
    }
    // An empty result stands for no balance on that date, which is how tests recognise a deleted
    // or never written one.
    std::optional<std::int64_t> balance_on(std::int64_t account_id, const std::string& date) {
        return db_
            ->scalar(R"sql(
                   SELECT balance_cents FROM account_balance_snapshots
                   WHERE account_id = :account AND as_of_date = :date)sql",
                     {{":account", account_id}, {":date", date}})
            .opt_int();
    }
    std::int64_t cash_account() {
        return db_->scalar("SELECT id FROM accounts WHERE legacy_snapshot_key = 'cash_cents'")
            .as_int();
    }
    // A month counts as closed through its row in this table. Seed its spending first, since a
    // later insert reopens it.
    void close(const std::string& month) {
        db_->execute("INSERT INTO month_reconciliations (month) VALUES (:m)", {{":m", month}});
    }
    /// Posts a form and returns the one flash of the page the answer leads to.
    std::string post(const std::string& target, web::Fields fields) {
        if (client_.csrf_token().empty()) client_.get("/accounts?view=reserves");
        return testing_support::only_flash(client_.follow(client_.post(target, std::move(fields))));
    }
    /// Posts JSON with the page's form token, as the cell editor does.
    web::Response post_json(const std::string& target, const nlohmann::json& body) {
        if (client_.csrf_token().empty()) client_.get("/");
        web::Request request;
        request.method = "POST";
        request.path = target;
        request.headers.emplace("Content-Type", "application/json");
        request.headers.emplace("X-CSRF-Token", client_.csrf_token());
        request.body = body.dump();
        return client_.send(std::move(request));
    }

    // Declared first because the connection and the client are made from it; members are destroyed
    // in reverse order, so the profile outlives both.
    TestProfile profile_;
    std::unique_ptr<Db> db_;
    TestClient client_;
};

}  // namespace quorvanta::reserve_tests
