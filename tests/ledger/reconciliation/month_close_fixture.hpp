#pragma once
// A profile with a pinned clock for the recurring, statement and month-close tests, and seeding
// helpers over SQL. Nothing here commits unless it says so.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "ledger/transactions/transactions_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::month_close_tests {

using testing_support::SeedRow;

/// Pins "today" at noon UTC of a date and unpins at the end of the scope.
class PinnedToday {
public:
    explicit PinnedToday(const std::string& date) { pin(date); }
    ~PinnedToday() { clock::pin(std::nullopt); }
    PinnedToday(const PinnedToday&) = delete;
    PinnedToday& operator=(const PinnedToday&) = delete;

    static void pin(const std::string& date) {
        std::tm tm{};
        tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
        tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
        tm.tm_mday = std::stoi(date.substr(8, 2));
        tm.tm_hour = 12;
        clock::pin(std::chrono::system_clock::from_time_t(timegm(&tm)));
    }
};

class Ledger {
public:
    explicit Ledger(const std::string& today = "2024-06-15") : today_(today), db_(profile_.db()) {}

    TestProfile& profile() { return profile_; }
    Db& db() { return *db_; }

    /// Inserts a transaction (defaults: a cleared, categorised -12.50 on 2024-03-05).
    std::int64_t txn(SeedRow row) {
        if (!row.category) row.category = "Groceries";
        return testing_support::seed(*db_, row);
    }

    /// An uncategorised transaction.
    std::int64_t bare(SeedRow row) { return testing_support::seed(*db_, row); }

    /// An account; reconciled from `reconciled_from` when given.
    std::int64_t account(const std::string& name, const std::string& side = "asset",
                         std::optional<std::string> reconciled_from = std::nullopt) {
        db_->execute(R"sql(
            INSERT INTO accounts (name, balance_side, reconciliation_enabled,
                                  reconciliation_start_date)
            VALUES (:name, :side, :enabled, :start))sql",
                     {{":name", name},
                      {":side", side},
                      {":enabled", reconciled_from.has_value()},
                      {":start", reconciled_from}});
        return db_->last_insert_rowid();
    }

    std::int64_t category(const std::string& name) {
        return testing_support::category_id(*db_, name);
    }

    void close(const std::string& month,
               const std::string& note = "Reviewed and closed in Quorvanta") {
        db_->execute("INSERT OR REPLACE INTO month_reconciliations (month, note) VALUES (:m, :n)",
                     {{":m", month}, {":n", note}});
    }

    bool closed(const std::string& month) {
        return !db_->scalar("SELECT 1 FROM month_reconciliations WHERE month = :m", {{":m", month}})
                    .is_null();
    }

    /// The closed months, oldest first, joined by blanks.
    std::string closed_months() {
        std::string out;
        for (const auto& row :
             db_->query("SELECT month FROM month_reconciliations ORDER BY month")) {
            if (!out.empty()) out += " ";
            out += row[0].as_text();
        }
        return out;
    }

    std::int64_t count(const std::string& sql, const Params& params = {}) {
        return db_->scalar(sql, params).as_int();
    }

    void commit() {
        if (db_->in_transaction()) db_->commit();
    }

private:
    PinnedToday today_;
    TestProfile profile_;
    std::unique_ptr<Db> db_;
};

/// A receipt of a purchase date (none: dated by its creation time) and status.
inline std::int64_t receipt(Ledger& ledger, std::optional<std::string> purchase_date,
                            const std::string& status = "matched") {
    ledger.db().execute(R"sql(
        INSERT INTO receipts (file_path, file_sha256, original_filename, purchase_date, status)
        VALUES ('r.png', 'sha' || (SELECT COUNT(*) FROM receipts), 'r.png', :date, :status))sql",
                        {{":date", purchase_date}, {":status", status}});
    return ledger.db().last_insert_rowid();
}

/// A transfer group of the given members.
inline std::int64_t group(Ledger& ledger, const std::string& status,
                          const std::vector<std::int64_t>& members) {
    ledger.db().execute("INSERT INTO transfer_groups (status) VALUES (:s)", {{":s", status}});
    const std::int64_t id = ledger.db().last_insert_rowid();
    for (const auto member : members) {
        ledger.db().execute(R"sql(
            INSERT INTO transfer_group_members (group_id, transaction_id, role)
            VALUES (:g, :t, 'external'))sql",
                            {{":g", id}, {":t", member}});
    }
    return id;
}

/// A transfer-class row, excluded from reports, in an account (created when missing) or none.
inline SeedRow transfer(const char* date, std::int64_t cents, std::optional<std::string> account) {
    return SeedRow{.posted_date = date,
                   .amount_cents = cents,
                   .account = std::move(account),
                   .reporting_kind = "transfer",
                   .excluded_from_reports = 1};
}

}  // namespace quorvanta::month_close_tests
