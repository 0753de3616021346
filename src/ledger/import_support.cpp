/*
 * Converts dates to day numbers and back, inserts transactions and reconciliation events, and
 * resolves account and category names to row ids. account_for_import tries an institution's alias
 * first and falls through to get_or_create, which may insert a new account. None of the statements
 * here begins or commits a transaction, so grouping them into one unit of work is left to the
 * caller.
 */
#include "ledger/import_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/text.hpp"
#include "ledger/import_engine.hpp"
#include "ledger/normalization.hpp"
#include "ledger/similarity.hpp"
#include "shell/db_init.hpp"

namespace quorvanta::ledger {

namespace import_detail {

// Dates become a count of days from 1970-01-01, so a gap between two dates is a plain subtraction:
// 1970-01-03 gives 2. A malformed date throws here, whereas LedgerWindow::read_row quietly drops
// the row.
std::int64_t day_number(std::string_view date) {
    const auto day = dates::parse(date);
    if (!day) throw std::invalid_argument("not a YYYY-MM-DD date: " + std::string(date));
    return day->time_since_epoch().count();
}

// Inverse of day_number: 0 gives 1970-01-01. LedgerWindow uses the results as text bounds, which
// works because YYYY-MM-DD sorts as text in date order.
std::string date_of_day(std::int64_t day) {
    return dates::format(std::chrono::sys_days{std::chrono::days{day}});
}

// "workbook:x" gives "workbook". Without a colon, find returns npos and substr keeps the whole
// source, so "manual" stays "manual".
std::string institution_key_of(std::string_view source) {
    return std::string(source.substr(0, source.find(':')));
}

// The result is a view into one of the two arguments, so both must outlive it.
std::string_view description_text(std::string_view raw_description, std::string_view merchant) {
    return raw_description.empty() ? merchant : raw_description;
}

std::string now_timestamp() { return clock::sql_timestamp(clock::now()); }

// legacy_item_provenance is derived here from the source prefix, so a caller sets it only by
// choosing a source that starts with "workbook:".
std::int64_t insert_transaction(Db& db, const NewTransaction& row) {
    db.execute(R"sql(
        INSERT INTO transactions (
            external_id, posted_date, merchant, raw_description, amount_cents, category_id,
            account_id, notes, source, status, excluded_from_reports, reporting_kind,
            duplicate_of_id, legacy_item_provenance)
        VALUES (
            :external_id, :posted_date, :merchant, :raw_description, :amount_cents, :category_id,
            :account_id, :notes, :source, :status, :excluded, :reporting_kind,
            :duplicate_of_id, :legacy_item_provenance))sql",
               {{":external_id", row.external_id},
                {":posted_date", row.posted_date},
                {":merchant", row.merchant},
                {":raw_description", row.raw_description},
                {":amount_cents", row.amount_cents},
                {":category_id", row.category_id},
                {":account_id", row.account_id},
                {":notes", row.notes},
                {":source", row.source},
                {":status", row.status},
                {":excluded", row.excluded_from_reports},
                {":reporting_kind", row.reporting_kind},
                {":duplicate_of_id", row.duplicate_of_id},
                {":legacy_item_provenance", row.source.starts_with("workbook:")}});
    // Must be read straight after the insert: another insert on the same connection would replace
    // the value.
    return db.last_insert_rowid();
}

void add_event(Db& db, std::optional<std::int64_t> transaction_id, std::string_view action,
               std::optional<int> score, std::string_view details,
               std::optional<std::int64_t> receipt_id) {
    // Inserts without looking for an earlier event of the same action; has_event is the check for
    // that.
    db.execute(R"sql(
        INSERT INTO reconciliation_events (transaction_id, receipt_id, action, score, details)
        VALUES (:transaction_id, :receipt_id, :action, :score, :details))sql",
               {{":transaction_id", transaction_id},
                {":receipt_id", receipt_id},
                {":action", action},
                {":score", score},
                {":details", details}});
}

bool has_event(Db& db, std::int64_t transaction_id, std::string_view action) {
    // Selecting the constant 1 means a matching event can never yield null, so null here means
    // that no event exists.
    return !db.scalar(R"sql(
        SELECT 1 FROM reconciliation_events
        WHERE transaction_id = :id AND action = :action LIMIT 1)sql",
                      {{":id", transaction_id}, {":action", action}})
                .is_null();
}

}  // namespace import_detail

/*
** Reads `account_aliases` and `accounts`; creates an account with only its name when none of
** that name exists. Never commits.
*/
std::optional<std::int64_t> account_for_import(Db& db, const std::optional<std::string>& label,
                                               std::string_view institution_key) {
    if (!label) return std::nullopt;
    const std::string name = text::trim(*label);
    if (name.empty()) return std::nullopt;
    // The alias is looked up per institution, so one label can lead to different accounts for two
    // institutions, and it wins over an account that has the label as its own name.
    const Value alias = db.scalar(R"sql(
        SELECT account_id FROM account_aliases
        WHERE institution_key = :key AND alias_name = :name)sql",
                                  {{":key", institution_key}, {":name", name}});
    if (!alias.is_null()) return alias.as_int();
    return get_or_create(db, "accounts", name);
}

/*
** The two reference tables an import names by text. The table name never reaches SQL: each
** table has its own statement.
*/
std::optional<std::int64_t> get_or_create(Db& db, std::string_view table, std::string_view name) {
    if (table == "categories") return shell::get_or_create_category(db, name);
    // Refuses any other table before a statement runs.
    if (table != "accounts") throw std::invalid_argument("Unexpected reference table");
    const std::string trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    // Where several accounts share the name, ordering by id settles on the lowest, so repeated
    // imports choose the same account.
    const Value existing =
        db.scalar("SELECT id FROM accounts WHERE name = :name ORDER BY id", {{":name", trimmed}});
    if (!existing.is_null()) return existing.as_int();
    db.execute("INSERT INTO accounts (name) VALUES (:name)", {{":name", trimmed}});
    return db.last_insert_rowid();
}

}  // namespace quorvanta::ledger
