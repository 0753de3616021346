/*
 * Moves older profiles to the current account model. Monthly balance columns become dated
 * snapshots per account, accounts recognised by name or legacy key get their kind and side, linked
 * SimpleFIN accounts have their activity normalised by kind, and months reopened by the baseline
 * check are recorded in the audit. The functions write through the given connection and do not
 * call commit, which leaves that to the caller. A balance that cannot be placed raises
 * StartupError instead of being skipped.
 */
#include "app/migrations/account_migrations.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/migrations/migration_support.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/investments/investment_activity.hpp"
#include "ledger/investments/investments.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "shell/audit.hpp"

namespace quorvanta::app::migrations {

namespace {

constexpr std::string_view MIGRATED_BALANCE_NOTES = "Migrated from legacy monthly snapshot";

// The legacy balance columns this profile's grid has (an older grid may lack some).
std::vector<LegacyBalanceAccount> present_balance_columns(Db& db) {
    // SQLite can read a double-quoted name that matches no column as a text literal, so querying a
    // column the grid lacks could yield its name as a balance instead of an error. Only columns
    // found here may go into the quoted queries below.
    const auto columns = db.table_columns("financial_snapshots");
    std::vector<LegacyBalanceAccount> present;
    for (const auto& legacy : LEGACY_BALANCE_ACCOUNTS) {
        if (std::find(columns.begin(), columns.end(), legacy.column) != columns.end()) {
            present.push_back(legacy);
        }
    }
    return present;
}

// "YYYY-MM-DD" of the last day of a "YYYY-MM" month, or none when the text is no such month.
std::optional<std::string> last_day_of_month(std::string_view month) {
    if (month.size() != 7 || month[4] != '-') return std::nullopt;
    int year = 0;
    int number = 0;
    // The digit check comes first because from_chars alone would accept "-1", and would take "1x"
    // as 1.
    const auto digits = [](std::string_view part, int& out) {
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        return std::from_chars(part.data(), part.data() + part.size(), out).ec == std::errc{};
    };
    if (!digits(month.substr(0, 4), year) || !digits(month.substr(5, 2), number)) {
        return std::nullopt;
    }
    if (year < 1 || number < 1 || number > 12) return std::nullopt;
    // The year matters for February: "2024-02" gives "2024-02-29" and "2023-02" gives
    // "2023-02-28".
    const int last = dates::days_in_month(year, number);
    return std::string(month) + "-" + (last < 10 ? "0" : "") + std::to_string(last);
}

// The account that takes over a legacy column: the holder of its key, else the account of its
// name, given the column's settings; a new account when there is neither.
std::int64_t legacy_balance_account(Db& db, const LegacyBalanceAccount& legacy) {
    // The key is tried first, so an account renamed since it took the column over is still found
    // and no second one is made.
    std::optional<std::int64_t> id =
        db.scalar("SELECT id FROM accounts WHERE legacy_snapshot_key = :key",
                  {{":key", legacy.column}})
            .opt_int();
    if (!id) {
        const auto named = db.query_one(
            "SELECT id, legacy_snapshot_key FROM accounts WHERE name = :name COLLATE NOCASE",
            {{":name", legacy.name}});
        // An account of that name that already stands for another column keeps it: taking it
        // over would move that column's balances to the wrong account.
        if (named && !(*named)["legacy_snapshot_key"].is_null()) {
            throw StartupError("The account " + std::string(legacy.name) +
                               " already stands for the legacy balance column " +
                               named->text("legacy_snapshot_key") + ", so the column " +
                               std::string(legacy.column) +
                               " has no account to move to; rename that account and start "
                               "again.");
        }
        // Only an account without a key reaches this point, so claiming it takes nothing from
        // another column.
        if (named) id = named->integer("id");
    }
    // These replace the kind, side, retirement flag and order of an account that already exists;
    // its name is left alone. Both statements share the list, each adding the one parameter of its
    // own.
    Params settings = {{":kind", legacy.kind},
                       {":side", legacy.balance_side},
                       {":retirement", legacy.include_in_retirement},
                       {":order", legacy.display_order},
                       {":key", legacy.column}};
    if (!id) {
        settings.emplace_back(":name", legacy.name);
        db.execute(R"sql(
            INSERT INTO accounts (name, kind, balance_side, include_in_position,
                                  include_in_retirement, display_order, legacy_snapshot_key)
            VALUES (:name, :kind, :side, 1, :retirement, :order, :key))sql",
                   settings);
        // Read straight after the insert, since a further insert on this connection would change
        // it.
        return db.last_insert_rowid();
    }
    settings.emplace_back(":id", *id);
    db.execute(R"sql(
        UPDATE accounts
        SET kind = :kind, balance_side = :side, include_in_position = 1,
            include_in_retirement = :retirement, display_order = :order,
            legacy_snapshot_key = :key
        WHERE id = :id)sql",
               settings);
    return *id;
}

// The join drops provider accounts not linked to a ledger account, and an account's kind must
// equal one of `kinds` exactly. The flag picks the normaliser, so the caller must pass the kinds
// that belong to it.
void run_normalisation(Db& db, std::span<const std::string_view> kinds, bool investment) {
    for (const Row& row : db.query(R"sql(
            SELECT s.id AS provider_id, a.id AS account_id, a.kind
            FROM simplefin_accounts AS s JOIN accounts AS a ON a.id = s.ledger_account_id
            ORDER BY s.id)sql")) {
        const std::string kind = row.text("kind");
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
        if (investment) {
            ledger::normalize_simplefin_investment_activity(db, row.integer("provider_id"),
                                                            row.integer("account_id"));
        } else {
            ledger::normalize_simplefin_liability_activity(db, row.integer("provider_id"),
                                                           row.integer("account_id"));
        }
    }
}

}  // namespace

// Turns the old monthly grid into one snapshot per filled month and column, dated the last day of
// the month.
void migrate_generic_account_balances(Db& db) {
    const auto columns = present_balance_columns(db);
    bool any_balance = false;
    for (const auto& legacy : columns) {
        // Column names come from LEGACY_BALANCE_ACCOUNTS, never from input.
        if (db.query_one("SELECT 1 FROM financial_snapshots WHERE \"" + std::string(legacy.column) +
                         "\" IS NOT NULL LIMIT 1")) {
            any_balance = true;
            break;
        }
    }
    // Without a single stored balance no account is created. With one, the loop below gives every
    // present column an account, even a column that holds no balance.
    if (!any_balance) return;

    for (const auto& legacy : columns) {
        const std::int64_t account_id = legacy_balance_account(db, legacy);
        const std::string column = "\"" + std::string(legacy.column) + "\"";
        for (const Row& row :
             db.query("SELECT month, " + column + " AS balance_cents, source " +
                      "FROM financial_snapshots WHERE " + column + " IS NOT NULL ORDER BY month")) {
            const auto as_of = last_day_of_month(row.text("month"));
            if (!as_of) {
                throw StartupError("The legacy monthly snapshot \"" + row.text("month") +
                                   "\" does not name a month, so its balances cannot be moved "
                                   "to accounts; correct or remove it and start again.");
            }
            // A snapshot already held for that account and day is kept, so a second run neither
            // duplicates it nor overwrites a later correction.
            db.execute(R"sql(
                INSERT INTO account_balance_snapshots
                    (account_id, as_of_date, balance_cents, source, notes)
                VALUES (:account, :date, :balance, :source, :notes)
                ON CONFLICT (account_id, as_of_date) DO NOTHING)sql",
                       {{":account", account_id},
                        {":date", *as_of},
                        {":balance", row["balance_cents"]},
                        {":source", row["source"]},
                        {":notes", MIGRATED_BALANCE_NOTES}});
        }
    }
}

// Each rule overwrites the kind and side whatever they were, so running this again would undo a
// manual change to a matching account.
void migrate_high_confidence_account_types(Db& db) {
    // "discover" must occur together with "card" or "credit", in any order and letter case:
    // "Discover it Card" matches, "Discover Savings" does not.
    db.execute(R"sql(
        UPDATE accounts
        SET kind = 'credit_card', balance_side = 'liability', reconciliation_enabled = 1
        WHERE instr(lower(name), 'discover') > 0
          AND (instr(lower(name), 'card') > 0 OR instr(lower(name), 'credit') > 0))sql");
    // The whole name must match, so "Bank of America Savings" keeps its kind.
    db.execute(R"sql(
        UPDATE accounts SET kind = 'checking', balance_side = 'asset', reconciliation_enabled = 1
        WHERE lower(name) IN ('bank of america', 'bank of america checking'))sql");
    // Found by legacy key, not name, so a renamed account still qualifies.
    db.execute(R"sql(
        UPDATE accounts SET kind = 'savings', balance_side = 'asset', reconciliation_enabled = 1
        WHERE legacy_snapshot_key = 'ally_savings_cents')sql");
    // Start-up gives reconciled accounts without a start date today's date before the
    // migrations run; the accounts turned on here get it now, not a day later at the next start.
    ledger::default_reconciliation_start_dates(db);
}

void migrate_simplefin_investment_activity(Db& db) {
    run_normalisation(db, ledger::INVESTMENT_ACCOUNT_KINDS, true);
}

void migrate_simplefin_liability_activity(Db& db) {
    run_normalisation(db, ledger::LIABILITY_DETAIL_ACCOUNT_KINDS, false);
}

void migrate_validate_baseline_reconciliations(Db& db) {
    // Each month the ledger reports as reopened gets its own audit entry; when there is none,
    // nothing is recorded.
    for (const std::string& month : ledger::reopen_invalid_baseline_months(db)) {
        record_audit(db, "month", month, "reopened_by_validation", std::nullopt, std::nullopt,
                     "Upgrade baseline conflicted with current month-close blockers");
    }
}

}  // namespace quorvanta::app::migrations
