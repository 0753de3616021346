#pragma once
/// Seeding and reading helpers shared by the import engine and review tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "ledger/importers/importers.hpp"

namespace quorvanta::import_tests {

/// A bank CSV of (date, description, amount) lines under the header Date,Description,Amount.
inline std::string bank_csv(const std::vector<std::vector<std::string>>& lines) {
    std::string out = "Date,Description,Amount\n";
    for (const auto& line : lines) out += line.at(0) + "," + line.at(1) + "," + line.at(2) + "\n";
    return out;
}

inline std::vector<ledger::IncomingTransaction> parse_bank_csv(
    const std::vector<std::vector<std::string>>& lines, const std::string& institution,
    const std::string& account, const std::string& file_name = "statement.csv") {
    return ledger::parse_file(file_name, bank_csv(lines), institution, account).transactions;
}

/// An incoming row as a parser would make it, without an identity key.
inline ledger::IncomingTransaction incoming(const std::string& external_id, const std::string& date,
                                            const std::string& merchant, std::int64_t amount_cents,
                                            const std::string& source = "ally:statement.csv",
                                            std::optional<std::string> account = "Checking") {
    ledger::IncomingTransaction row;
    row.external_id = external_id;
    row.posted_date = date;
    row.merchant = merchant;
    row.raw_description = merchant;
    row.amount_cents = amount_cents;
    row.source = source;
    row.account = std::move(account);
    return row;
}

/// Inserts a ledger row as a hand-made, receipt-made or earlier imported row; returns its id.
inline std::int64_t seed_transaction(Db& db, const std::string& date, const std::string& merchant,
                                     std::int64_t amount_cents, const std::string& source,
                                     std::optional<std::int64_t> account_id = std::nullopt,
                                     std::optional<std::string> external_id = std::nullopt,
                                     const std::string& status = "cleared") {
    db.execute(R"sql(
        INSERT INTO transactions (external_id, posted_date, merchant, raw_description,
                                  amount_cents, account_id, source, status)
        VALUES (:external_id, :date, :merchant, :merchant, :amount, :account, :source, :status))sql",
               {{":external_id", external_id},
                {":date", date},
                {":merchant", merchant},
                {":amount", amount_cents},
                {":account", account_id},
                {":source", source},
                {":status", status}});
    const std::int64_t id = db.last_insert_rowid();
    db.commit();
    return id;
}

inline std::int64_t account_id(Db& db, const std::string& name) {
    db.execute("INSERT OR IGNORE INTO accounts (name) VALUES (:name)", {{":name", name}});
    const std::int64_t id =
        db.scalar("SELECT id FROM accounts WHERE name = :name", {{":name", name}}).as_int();
    db.commit();
    return id;
}

inline std::int64_t count(Db& db, const std::string& sql, const Params& params = {}) {
    return db.scalar(sql, params).as_int();
}

/// The counters as one line, for readable failures.
inline std::string counters(const ledger::ImportResult& r) {
    return "imported " + std::to_string(r.imported) + ", duplicates " +
           std::to_string(r.duplicates) + ", matched " + std::to_string(r.matched) + ", review " +
           std::to_string(r.review);
}

inline std::string expect_counters(std::int64_t imported, std::int64_t duplicates,
                                   std::int64_t matched, std::int64_t review) {
    return counters({imported, duplicates, matched, review, std::nullopt});
}

/// The pending queue rows, oldest first.
inline std::vector<Row> pending_reviews(Db& db) {
    return db.query("SELECT * FROM reconciliation_queue WHERE status = 'pending' ORDER BY id");
}

/// The sentence a call throws as a validation error, or "" when it returns.
template <class Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

}  // namespace quorvanta::import_tests
