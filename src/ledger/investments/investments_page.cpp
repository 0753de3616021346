/*
 * Builds the data for the investment section and handles its two forms, adding and deleting an
 * external flow. The handlers pass the request's values to the ledger functions inside
 * commit_or_flash, because those functions leave the commit to their caller, and then point back
 * to the same section. The view combines the performance rows with the account and type choices
 * for the form.
 */
#include "ledger/investments/investments_page.hpp"

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "ledger/investments/investment_performance.hpp"
#include "ledger/investments/investments.hpp"
#include "shell/filters.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

std::string performance_url(RequestContext& ctx) {
    return ctx.url_for("ledger.accounts_and_reconciliation",
                       {{"view", "reserves"}, {"_anchor", "investment-performance"}});
}

// Basis points as a percentage with two decimals ("3.01%", "-0.50%").
std::string percent(Int128 basis_points) {
    // The sign is taken off first because integer division would lose it for small losses: -50 /
    // 100 is 0, yet the text must be "-0.50%". A remainder of one digit gets a zero in front, so
    // 305 becomes "3.05%" and not "3.5%".
    const bool negative = basis_points < 0;
    const Int128 magnitude = negative ? -basis_points : basis_points;
    const std::string fraction = integer_text(magnitude % 100);
    return (negative ? "-" : "") + integer_text(magnitude / 100) + "." +
           (fraction.size() == 1 ? "0" : "") + fraction + "%";
}

Response add_account_external_flow(RequestContext& ctx) {
    const std::int64_t account_id = ctx.view_arg_int("account_id");
    return ctx.commit_or_flash(performance_url(ctx), [&](Db& db) {
        ExternalFlowInput input;
        // Missing fields become empty text and are judged by add_external_flow: an empty type
        // means a contribution, while an empty amount or date is refused there.
        input.flow_type = ctx.form_value("flow_type").value_or("");
        input.amount = ctx.form_value("amount").value_or("");
        input.effective_date = ctx.form_value("effective_date").value_or("");
        input.notes = ctx.form_value("notes").value_or("");
        add_external_flow(db, account_id, input);
        return std::string("External investment flow recorded.");
    });
}

Response delete_account_external_flow(RequestContext& ctx) {
    const std::int64_t flow_id = ctx.view_arg_int("flow_id");
    return ctx.commit_or_flash(performance_url(ctx), [&](Db& db) {
        // A flow that is already gone, as after a second click on delete, answers 404 instead of
        // reporting a deletion that did not happen.
        if (!delete_external_flow(db, flow_id)) throw HttpError(404);
        return std::string("External investment flow deleted; performance was recalculated.");
    });
}

}  // namespace

nlohmann::json investment_section_view(Db& db, int year) {
    nlohmann::json rows = nlohmann::json::array();
    // Performance is worked out anew on each call and not stored, so an added or deleted flow
    // shows in the next view without a separate refresh.
    for (const auto& row : investment_performance(db, year)) {
        // The raw cents and basis points stay in the object, and the formatted texts are added
        // under names of their own.
        nlohmann::json view = row.to_json();
        view["opening"] = filters::money(row.opening_cents);
        view["ending"] = filters::money(row.ending_cents);
        view["net_flow"] = filters::money(row.net_flow_cents);
        view["gain"] = filters::money(row.gain_cents);
        view["return_text"] = row.return_basis_points ? percent(*row.return_basis_points) : "—";
        rows.push_back(std::move(view));
    }
    nlohmann::json accounts = nlohmann::json::array();
    for (const auto& account : flow_accounts(db)) {
        accounts.push_back({{"id", account.integer("id")}, {"name", account.text("name")}});
    }
    nlohmann::json types = nlohmann::json::array();
    for (const auto type : EXTERNAL_FLOW_TYPES) {
        // The preselected type is the same one add_external_flow assumes when none is sent.
        types.push_back({{"value", std::string(type)}, {"selected", type == "contribution"}});
    }
    // Both flags are taken before the arrays are moved into the result, since a moved-from array
    // can no longer tell whether it had entries.
    const bool has_rows = !rows.empty();
    const bool has_accounts = !accounts.empty();
    return {{"performance", std::move(rows)},
            {"has_performance", has_rows},
            {"flow_accounts", std::move(accounts)},
            {"has_flow_accounts", has_accounts},
            {"flow_types", std::move(types)}};
}

void register_investments_page(web::Blueprint& ledger) {
    // The parameter names in the two routes must match the names the handlers pass to
    // view_arg_int.
    ledger.post("/accounts/<int:account_id>/flows", "add_account_external_flow",
                add_account_external_flow);
    ledger.post("/account-flows/<int:flow_id>/delete", "delete_account_external_flow",
                delete_account_external_flow);
}

}  // namespace quorvanta::ledger
