/*
 * Serves the income and benefits page and the form posts that add or delete its evidence. The GET
 * handler takes the summary's raw cents and adds display strings beside them before rendering,
 * while the post handlers pass the work to the payroll and statement functions and lead back to
 * the matching section of the page. Saves hand their work to the request context as a callback;
 * deletes commit themselves once the record is known to have existed.
 */
#include "planning/evidence/income_benefits_page.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "planning/evidence/income_benefits.hpp"
#include "planning/evidence/payroll_records.hpp"
#include "planning/evidence/retirement_statements.hpp"
#include "shell/filters.hpp"
#include "web/app.hpp"

namespace quorvanta::planning {

namespace {

using web::RequestContext;
using web::Response;

// The part after the dot is the endpoint name given to the GET route at the end of the file, so
// the two must change together.
constexpr const char* PAGE = "ledger.income_benefits";

// The anchor names the section of the page to land on, so that a user returns to the list just
// changed.
std::string page_url(RequestContext& ctx, const char* anchor) {
    return ctx.url_for(PAGE, {{"_anchor", anchor}});
}

// The form's fields, each under its name (the first value when a name repeats).
EvidenceValues form_values(RequestContext& ctx) {
    EvidenceValues values;
    for (const auto& [name, value] : ctx.form()) values.emplace(name, value);
    return values;
}

// Null or otherwise non-integer cents become an empty string, which keeps an unknown amount
// distinct from a real zero.
std::string money_of(const nlohmann::json& cents) {
    if (!cents.is_number_integer()) return "";
    return filters::money(std::optional<std::int64_t>(cents.get<std::int64_t>()));
}

// A null percentage, as the summary gives for a paycheck without pay, becomes an empty string;
// 10.0 becomes "10.00%".
std::string percent_of(const nlohmann::json& value) {
    if (!value.is_number()) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%", value.get<double>());
    return buf;
}

// Keeps every stored column and adds display members next to them, so the template can use both
// the raw and the formatted values.
nlohmann::json paycheck_view(const nlohmann::json& row) {
    nlohmann::json out = row;
    for (const char* name : {"gross_pay_cents", "employee_retirement_cents", "employer_match_cents",
                             "employer_other_cents", "net_pay_cents"}) {
        // Cuts the six characters of "_cents" and appends the new ending: "gross_pay_cents" gives
        // "gross_pay_display". Each name in the list must therefore end in "_cents".
        out[std::string(name).substr(0, std::string(name).size() - 6) + "_display"] =
            money_of(row[name]);
    }
    // Starts as the stored key and is replaced only on a match, so a frequency absent from the
    // list still shows its key.
    std::string label = row["pay_frequency"].get<std::string>();
    for (const PayFrequency& frequency : PAY_FREQUENCIES) {
        if (frequency.key == label) label = std::string(frequency.label);
    }
    out["pay_frequency_label"] = label;
    return out;
}

nlohmann::json statement_view(const nlohmann::json& row) {
    nlohmann::json out = row;
    // The row is const, and reading an absent member of a const JSON object is undefined rather
    // than null, so each name here must be a column the statement query returns.
    for (const char* name :
         {"opening_balance_cents", "employee_contribution_cents", "employer_match_cents",
          "employer_other_cents", "fees_cents", "market_change_cents", "withdrawals_cents",
          "ending_balance_cents", "difference_cents"}) {
        out[std::string(name).substr(0, std::string(name).size() - 6) + "_display"] =
            money_of(row[name]);
    }
    // Gives the template a plain boolean, so the status text is compared in one place.
    out["is_reconciled"] = row["status"] == "reconciled";
    return out;
}

// Builds the whole page from a single summary, then adds what the entry forms need: the accounts
// to choose from, the pay frequencies and today's date.
Response income_benefits(RequestContext& ctx) {
    Db& db = ctx.db();
    const nlohmann::json summary = income_benefits_summary(db);
    nlohmann::json paychecks = nlohmann::json::array();
    for (const auto& row : summary["payroll_records"]) paychecks.push_back(paycheck_view(row));
    nlohmann::json statements = nlohmann::json::array();
    for (const auto& row : summary["statement_records"]) statements.push_back(statement_view(row));

    nlohmann::json latest = nullptr;
    // The derived percentages exist only on a non-null latest paycheck, so they are read inside
    // this check; without a paycheck the value stays null.
    if (!summary["latest_payroll"].is_null()) {
        latest = paycheck_view(summary["latest_payroll"]);
        latest["employee_percent_display"] =
            percent_of(summary["latest_payroll"]["derived_employee_percent"]);
        latest["match_percent_display"] =
            percent_of(summary["latest_payroll"]["derived_match_percent"]);
    }
    nlohmann::json evidence = summary["annual_evidence"];
    // Assigning a member to a null JSON value would turn it into an object, so the check also
    // keeps missing evidence null.
    if (!evidence.is_null()) {
        evidence["annual_display"] = money_of(evidence["annual_cents"]);
        evidence["employee_display"] = money_of(evidence["employee_cents"]);
        evidence["employer_display"] = money_of(evidence["employer_cents"]);
    }

    nlohmann::json accounts = nlohmann::json::array();
    // These kinds repeat INVESTMENT_ACCOUNT_KINDS, which is_active_investment_account tests. A
    // kind added to only one of them would be offered but not recognised, or recognised but not
    // offered.
    for (const Row& row : db.query(R"sql(
            SELECT id, name, kind FROM accounts
            WHERE active = 1 AND kind IN ('roth_ira', 'traditional_ira', 'roth_401k',
                                          'traditional_401k', 'brokerage')
            ORDER BY display_order, name COLLATE NOCASE, id)sql")) {
        accounts.push_back(
            {{"id", row.integer("id")}, {"name", row.text("name")}, {"kind", row.text("kind")}});
    }
    nlohmann::json frequencies = nlohmann::json::array();
    for (const PayFrequency& frequency : PAY_FREQUENCIES) {
        // A frequency without a set number of periods passes null, and biweekly is the one
        // preselected in the form.
        frequencies.push_back({{"key", std::string(frequency.key)},
                               {"label", std::string(frequency.label)},
                               {"periods", frequency.periods ? nlohmann::json(*frequency.periods)
                                                             : nlohmann::json(nullptr)},
                               {"selected", frequency.key == "biweekly"}});
    }
    return ctx.render("income_benefits.html", {{"page_title", "Income & benefits"},
                                               {"summary",
                                                {{"payroll_records", paychecks},
                                                 {"statement_records", statements},
                                                 {"latest_payroll", latest},
                                                 {"annual_evidence", evidence}}},
                                               {"has_paychecks", !paychecks.empty()},
                                               {"has_statements", !statements.empty()},
                                               {"investment_accounts", accounts},
                                               {"has_investment_accounts", !accounts.empty()},
                                               {"pay_frequencies", frequencies},
                                               {"today", clock::local_date(clock::now())}});
}

Response add_payroll_record(RequestContext& ctx) {
    // Read before the callback is built, which captures the values by reference and uses them
    // while saving.
    const EvidenceValues values = form_values(ctx);
    return ctx.commit_or_flash(page_url(ctx, "paychecks"), [&](Db& db) {
        save_payroll_record(db, values);
        return std::string(
            "Paycheck evidence saved. Retirement contribution assumptions were refreshed.");
    });
}

Response delete_payroll_record_page(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("record_id");
    Db& db = ctx.db();
    // An unknown id ends in a 404 before the commit and the success message, so neither happens
    // for a record that was not there.
    if (!delete_payroll_record(db, id)) throw HttpError(404);
    db.commit();
    ctx.flash("success", "Paycheck evidence removed.");
    return ctx.redirect(page_url(ctx, "paychecks"));
}

Response add_retirement_statement(RequestContext& ctx) {
    const EvidenceValues values = form_values(ctx);
    return ctx.commit_or_flash(page_url(ctx, "retirement-statements"), [&](Db& db) {
        save_retirement_statement(db, values);
        return std::string("Retirement statement saved and its ending account balance recorded.");
    });
}

Response delete_retirement_statement_page(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("record_id");
    Db& db = ctx.db();
    // The result has three states: none means no such statement and gives a 404, while true and
    // false both mean it was deleted and only choose the message.
    const auto restored = delete_retirement_statement(db, id);
    if (!restored) throw HttpError(404);
    db.commit();
    ctx.flash("success", *restored
                             ? "Retirement statement removed and its prior balance state restored."
                             : "Retirement statement removed; the newer balance entry was left "
                               "unchanged.");
    return ctx.redirect(page_url(ctx, "retirement-statements"));
}

}  // namespace

// The `record_id` in both delete paths must keep that name, because the handlers fetch the
// argument by it.
void register_income_benefits_page(web::Blueprint& ledger) {
    ledger.get("/income-benefits", "income_benefits", income_benefits);
    ledger.post("/income-benefits/paychecks", "add_payroll_record", add_payroll_record);
    ledger.post("/income-benefits/paychecks/<int:record_id>/delete", "delete_payroll_record",
                delete_payroll_record_page);
    ledger.post("/income-benefits/retirement-statements", "add_retirement_statement",
                add_retirement_statement);
    ledger.post("/income-benefits/retirement-statements/<int:record_id>/delete",
                "delete_retirement_statement", delete_retirement_statement_page);
}

}  // namespace quorvanta::planning
