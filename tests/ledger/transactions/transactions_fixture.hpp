#pragma once
// Seeding and reading helpers shared by the transactions, splits and export tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "core/regex.hpp"
#include "web/http.hpp"

namespace quorvanta::testing_support {

/// Counts the audit rows other than the one every first start writes (the retired bank-provider
/// clean-up), so that a test can tell that an action audited nothing.
inline constexpr const char* NOT_STARTUP_AUDIT_ROWS =
    "SELECT COUNT(*) FROM audit_log WHERE entity_type <> 'app_migration'";

/// One ledger row to seed; the defaults make a plain cleared expense.
struct SeedRow {
    std::string posted_date = "2024-03-05";
    std::string merchant = "Corner Shop";
    std::int64_t amount_cents = -1250;
    std::optional<std::string> category{};  ///< an existing category's name
    std::optional<std::string> account{};   ///< created when missing
    std::string notes{};
    std::string raw_description{};
    std::string source = "csv:bank.csv";
    std::string status = "cleared";
    std::string reporting_kind = "auto";
    int excluded_from_reports = 0;
    std::optional<std::int64_t> duplicate_of_id{};
    std::string review_reason{};
};

inline std::int64_t account_id(Db& db, const std::string& name) {
    db.execute("INSERT OR IGNORE INTO accounts (name) VALUES (:name)", {{":name", name}});
    return db.scalar("SELECT id FROM accounts WHERE name = :name", {{":name", name}}).as_int();
}

inline std::int64_t category_id(Db& db, const std::string& name) {
    const auto id = db.scalar("SELECT id FROM categories WHERE name = :name", {{":name", name}});
    if (id.is_null()) throw std::runtime_error("no seeded category " + name);
    return id.as_int();
}

/// Inserts the row without committing and returns its id.
inline std::int64_t seed(Db& db, const SeedRow& row) {
    db.execute(R"sql(
        INSERT INTO transactions (posted_date, merchant, raw_description, amount_cents,
            category_id, account_id, notes, source, status, reporting_kind,
            excluded_from_reports, duplicate_of_id, review_reason)
        VALUES (:date, :merchant, :raw, :amount, :category, :account, :notes, :source, :status,
            :kind, :excluded, :duplicate_of, :review))sql",
               {{":date", row.posted_date},
                {":merchant", row.merchant},
                {":raw", row.raw_description},
                {":amount", row.amount_cents},
                {":category", row.category ? Value(category_id(db, *row.category)) : Value()},
                {":account", row.account ? Value(account_id(db, *row.account)) : Value()},
                {":notes", row.notes},
                {":source", row.source},
                {":status", row.status},
                {":kind", row.reporting_kind},
                {":excluded", row.excluded_from_reports},
                {":duplicate_of", row.duplicate_of_id},
                {":review", row.review_reason}});
    return db.last_insert_rowid();
}

/// Empties the ledger tables a test case writes, so that table cases can share one profile.
inline void reset_ledger(Db& db) {
    db.execute_script(R"sql(
        DELETE FROM transfer_groups;
        DELETE FROM transaction_splits;
        DELETE FROM transactions;
        DELETE FROM reconciliation_events;
        DELETE FROM month_reconciliations;
        DELETE FROM audit_log;)sql");
}

/// Makes a confirmed transfer group of the rows and returns its id (no commit).
inline std::int64_t pair_rows(Db& db, const std::vector<std::int64_t>& ids) {
    db.execute("INSERT INTO transfer_groups (status) VALUES ('confirmed')");
    const std::int64_t group = db.last_insert_rowid();
    for (const auto id : ids) {
        db.execute(R"sql(
            INSERT INTO transfer_group_members (group_id, transaction_id, role)
            SELECT :group, id, CASE WHEN amount_cents < 0 THEN 'outflow' ELSE 'inflow' END
            FROM transactions WHERE id = :id)sql",
                   {{":group", group}, {":id", id}});
        db.execute(R"sql(
            UPDATE transactions SET reporting_kind = 'transfer', excluded_from_reports = 1
            WHERE id = :id)sql",
                   {{":id", id}});
    }
    return group;
}

inline std::string html_unescape(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, std::string_view(entity).size(), plain);
        }
    }
    return text;
}

/// The flashes shown on a page, as (category, sentence).
inline std::vector<std::pair<std::string, std::string>> flashes(const std::string& body) {
    static const Regex flash(R"re(<p class="flash flash-(\w+)">(.*?)</p>)re");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : flash.find_all(body)) out.emplace_back(m.str(1), html_unescape(m.str(2)));
    return out;
}

/// The one flash of a page, "category: sentence", or a note of how many there were.
inline std::string only_flash(const web::Response& page) {
    const auto shown = flashes(page.body);
    if (shown.size() != 1) return std::to_string(shown.size()) + " flashes";
    return shown[0].first + ": " + shown[0].second;
}

}  // namespace quorvanta::testing_support
