/*
 * Reworks bank-feed rows of investment and loan accounts so that they stop counting as household
 * cash flow while the rows themselves stay. For investment accounts it first excludes the feed
 * rows from reports, then nets those mentioning a contribution by posted date, and brings the
 * generated flow of each such date into line with that net. A last sweep removes generated flows
 * whose dates no longer occur. The hashed source key ties a flow to its account and date across
 * runs, which is what makes a repeat run an update instead of a second insert. Loan accounts need
 * one UPDATE and produce no flows.
 */
#include "ledger/investments/investment_activity.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

// The kind of an existing ledger account, or nothing.
std::optional<std::string> account_kind(Db& db, std::int64_t account_id) {
    const auto row =
        db.query_one("SELECT kind FROM accounts WHERE id = :id", {{":id", account_id}});
    if (!row) return std::nullopt;
    return text::casefold(text::trim((*row)[0].as_text()));
}

// The audit snapshot of a flow. An absent transaction link stays JSON null, so the audit does not
// show it as a transaction with some number.
nlohmann::json flow_json(const Row& row) {
    return {{"id", row.integer("id")},
            {"account_id", row.integer("account_id")},
            {"effective_date", row.text("effective_date")},
            {"amount_cents", row.integer("amount_cents")},
            {"flow_type", row.text("flow_type")},
            {"transaction_id", row["transaction_id"].is_null()
                                   ? nlohmann::json()
                                   : nlohmann::json(row.integer("transaction_id"))},
            {"source_key", row.text("source_key")},
            {"notes", row.text("notes")}};
}

// Used for a date that nets to zero or less and for a date without contribution rows. The caller
// has already read the row into memory, so its old content can still be audited after the DELETE.
void delete_generated_flow(Db& db, const Row& flow) {
    db.execute("DELETE FROM account_external_flows WHERE id = :id", {{":id", flow.integer("id")}});
    record_audit(db, "account_external_flow", flow.integer("id"),
                 "removed_after_simplefin_reversal", flow_json(flow), std::nullopt,
                 "Removed the generated contribution because the signed SimpleFIN source activity "
                 "netted to zero or a reversal.");
}

}  // namespace

// The NUL separators keep the parts from running together: without them account 1 on "2024-01-05"
// and account 12 on "024-01-05" would hash the same text. Stored keys are compared with freshly
// computed ones, so changing the parts or their order would leave existing generated flows
// unrecognised, and the next run would insert new ones beside them. The separators are added with
// push_back because appending the C string "\0" would add nothing.
std::string generated_contribution_key(std::int64_t account_id, std::string_view date) {
    std::string material = "simplefin-investment";
    material.push_back('\0');
    material += std::to_string(account_id);
    material.push_back('\0');
    material += date;
    material.push_back('\0');
    material += "contribution";
    return crypto::sha256_hex(material);
}

InvestmentActivityResult normalize_simplefin_investment_activity(
    Db& db, std::int64_t provider_account_row_id, std::int64_t ledger_account_id) {
    InvestmentActivityResult result;
    const auto kind = account_kind(db, ledger_account_id);
    // A missing account and a non-investment kind both leave here, before the first write, with
    // all counts at zero.
    if (!kind || !is_investment_account_kind(*kind)) return result;
    const std::string now = clock::sql_timestamp(clock::now());

    // The condition on excluded_from_reports leaves rows excluded earlier alone, so their
    // updated_at does not move and the count covers newly excluded rows only.
    db.execute(R"sql(
        UPDATE transactions SET excluded_from_reports = 1, updated_at = :now
        WHERE account_id = :account AND substr(source, 1, 10) = 'simplefin:' AND excluded_from_reports = 0)sql",
               {{":now", now}, {":account", ledger_account_id}});
    // Read at once, because a later write would replace the connection's change count.
    result.excluded = db.changes();

    // Allocation legs arrive as negative cash rows: a date's contribution is their negated net.
    struct DateTotal {
        std::int64_t cents = 0;
        // This count goes into the flow's notes, so a changed number of source rows is noticed
        // even when the net stays the same.
        int rows = 0;
    };
    std::map<std::string, DateTotal> dates;
    // There is no test of excluded_from_reports here: the UPDATE above has just set it on the
    // account's feed rows, so requiring 0 would find nothing. Rows marked as duplicates are left
    // out so that the same allocation is not added twice.
    for (const auto& row : db.query(R"sql(
            SELECT posted_date, amount_cents, merchant, raw_description FROM transactions
            WHERE account_id = :account AND substr(source, 1, 10) = 'simplefin:' AND duplicate_of_id IS NULL
            ORDER BY posted_date, id)sql",
                                    {{":account", ledger_account_id}})) {
        // The line break keeps a match from spanning the end of the merchant and the start of the
        // description. The word may stand anywhere in either text, in any case.
        const std::string text = text::casefold(row.text("merchant")) + "\n" +
                                 text::casefold(row.text("raw_description"));
        if (text.find("contribution") == std::string::npos) continue;
        DateTotal& total = dates[row.text("posted_date")];
        // Rows of -30000 and -20000 cents give a contribution of 50000. A reversal of +50000 on
        // the same date brings the total back to 0, and the flow is then removed below.
        total.cents -= row.integer("amount_cents");
        ++total.rows;
    }

    for (const auto& [date, total] : dates) {
        const std::string key = generated_contribution_key(ledger_account_id, date);
        const auto flow = db.query_one(
            "SELECT * FROM account_external_flows WHERE source_key = :key", {{":key", key}});
        // The date stays in `dates` although it has no flow now, so the sweep further down skips
        // it and the deletion is counted once.
        if (total.cents <= 0) {
            if (flow) {
                delete_generated_flow(db, *flow);
                ++result.flows_deleted;
            }
            continue;
        }
        const std::string notes =
            "SimpleFIN signed net from " + std::to_string(total.rows) +
            (total.rows == 1 ? " investment allocation entry" : " investment allocation entries") +
            "; source rows retained for audit.";
        if (!flow) {
            db.execute(R"sql(
                INSERT INTO account_external_flows (
                    account_id, effective_date, amount_cents, flow_type, source_key, notes)
                VALUES (:account, :date, :cents, 'contribution', :key, :notes))sql",
                       {{":account", ledger_account_id},
                        {":date", date},
                        {":cents", total.cents},
                        {":key", key},
                        {":notes", notes}});
            // The row id is evaluated before record_audit runs, so it is the new flow's id and not
            // that of a row written by the audit.
            record_audit(db, "account_external_flow", db.last_insert_rowid(),
                         "created_from_simplefin", std::nullopt,
                         nlohmann::json{{"account_id", ledger_account_id},
                                        {"effective_date", date},
                                        {"amount_cents", total.cents},
                                        {"flow_type", "contribution"},
                                        {"source_rows", total.rows}},
                         "Aggregated investment allocation legs into one contribution.");
            ++result.flows_created;
            continue;
        }
        // Skipping an unchanged flow keeps repeat runs from writing and auditing the same values.
        // The date needs no comparison because the key used for the lookup is derived from it.
        if (flow->integer("amount_cents") == total.cents && flow->text("notes") == notes &&
            flow->integer("account_id") == ledger_account_id) {
            continue;
        }
        const nlohmann::json before = {{"account_id", flow->integer("account_id")},
                                       {"effective_date", flow->text("effective_date")},
                                       {"amount_cents", flow->integer("amount_cents")},
                                       {"notes", flow->text("notes")}};
        // The source key is left as it is, since the row was found by that very key.
        db.execute(R"sql(
            UPDATE account_external_flows
            SET account_id = :account, effective_date = :date, amount_cents = :cents,
                flow_type = 'contribution', notes = :notes
            WHERE id = :id)sql",
                   {{":account", ledger_account_id},
                    {":date", date},
                    {":cents", total.cents},
                    {":notes", notes},
                    {":id", flow->integer("id")}});
        record_audit(db, "account_external_flow", flow->integer("id"), "updated_from_simplefin",
                     before,
                     nlohmann::json{{"account_id", ledger_account_id},
                                    {"effective_date", date},
                                    {"amount_cents", total.cents},
                                    {"notes", notes},
                                    {"source_rows", total.rows}},
                     "Refreshed the aggregate after SimpleFIN source activity changed.");
        ++result.flows_updated;
    }

    // A generated contribution whose date no longer has contribution rows is stale as well.
    for (const auto& flow : db.query(R"sql(
            SELECT * FROM account_external_flows
            WHERE account_id = :account AND flow_type = 'contribution' AND source_key <> ''
            ORDER BY effective_date, id)sql",
                                     {{":account", ledger_account_id}})) {
        const std::string date = flow.text("effective_date");
        // Recomputing the key shows whether this pass made the flow. A flow keyed some other way,
        // or one whose date was changed after it was generated, does not match and is kept. The
        // query result is already held in memory, so deleting inside the loop does not disturb it.
        if (dates.contains(date) ||
            flow.text("source_key") != generated_contribution_key(ledger_account_id, date)) {
            continue;
        }
        delete_generated_flow(db, flow);
        ++result.flows_deleted;
    }

    // Logged only when rows were newly excluded. Flow changes have their own audit entries, so a
    // run that merely refreshes a flow adds no entry here. The number of dates includes those that
    // netted to zero or less.
    if (result.excluded > 0) {
        record_audit(db, "simplefin_investment_activity", provider_account_row_id,
                     "excluded_from_household_cash_flow", std::nullopt,
                     nlohmann::json{{"ledger_account_id", ledger_account_id},
                                    {"source_rows", result.excluded},
                                    {"contribution_dates", dates.size()}},
                     "Preserved investment source rows while excluding them from spending, "
                     "income, and transaction review.");
    }
    return result;
}

int normalize_simplefin_liability_activity(Db& db, std::int64_t provider_account_row_id,
                                           std::int64_t ledger_account_id) {
    const auto kind = account_kind(db, ledger_account_id);
    if (!kind || !is_liability_detail_account_kind(*kind)) return 0;
    // The WHERE clause lists exactly the states that the SET clause repairs, so a second run
    // changes nothing and returns 0. A counted row in another category, say "Interest", becomes
    // excluded but keeps that category; only "Transfers" is cleared to NULL.
    db.execute(R"sql(
        UPDATE transactions
        SET excluded_from_reports = 1,
            reporting_kind = 'auto',
            category_id = CASE
                WHEN category_id IN (SELECT id FROM categories WHERE name = 'Transfers') THEN NULL
                ELSE category_id END,
            updated_at = :now
        WHERE account_id = :account AND substr(source, 1, 10) = 'simplefin:'
          AND (excluded_from_reports = 0 OR reporting_kind <> 'auto'
               OR category_id IN (SELECT id FROM categories WHERE name = 'Transfers')))sql",
               {{":now", clock::sql_timestamp(clock::now())}, {":account", ledger_account_id}});
    const int normalized = db.changes();
    if (normalized > 0) {
        record_audit(
            db, "simplefin_liability_activity", provider_account_row_id,
            "excluded_from_household_cash_flow", std::nullopt,
            nlohmann::json{{"ledger_account_id", ledger_account_id}, {"source_rows", normalized}},
            "Preserved lender-side mortgage or loan detail while counting the paying "
            "cash-account transaction only.");
    }
    return normalized;
}

}  // namespace quorvanta::ledger
