/*
 * Connects the reserves logic to the accounts page: it builds the JSON values the page shows and
 * handles the posted forms for essential categories and sinking funds. The form handlers turn raw
 * fields into typed input and call the domain functions inside a callback that is given the
 * database and returns the success sentence. They share one return address, the reserves view. The
 * view builders only read, and add display texts beside the raw values.
 */
#include "ledger/reserves/reserves_page.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/categories/category_admin.hpp"
#include "ledger/reserves/reserves.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

std::string reserves_url(RequestContext& ctx) {
    return ctx.url_for("ledger.accounts_and_reconciliation",
                       {{"view", "reserves"}, {"_anchor", "emergency-planning"}});
}

// Treats a missing field like a blank one. Amounts don't go through here, since for them the two
// cases differ.
std::string field(RequestContext& ctx, const std::string& name) {
    return ctx.form_value(name).value_or("");
}

// One decimal place, so 3.42 becomes "3.4 months". An absent runway gives an empty text, which
// keeps it apart from "0.0 months".
std::string runway_text(const std::optional<double>& months) {
    if (!months) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *months);
    return std::string(text) + " months";
}

Response save_essential_categories_action(RequestContext& ctx) {
    return ctx.commit_or_flash(reserves_url(ctx), [&](Db& db) {
        // Collects the whole selection before saving, so one unreadable id throws and leaves the
        // stored flags untouched. With nothing ticked, the empty list is still passed on.
        std::vector<std::int64_t> ids;
        for (const auto& value : ctx.form_values("category_id")) {
            const auto id = parse_whole_number(value);
            if (!id) {
                throw ValidationError(
                    "One of the selected essential categories is no longer active. Refresh and "
                    "try again.");
            }
            ids.push_back(*id);
        }
        save_essential_categories(db, ids);
        return std::string(
            "Essential-spending categories saved; emergency runway was recalculated.");
    });
}

Response save_fund(RequestContext& ctx, std::optional<std::int64_t> id) {
    return ctx.commit_or_flash(reserves_url(ctx), [&](Db& db) {
        SinkingFundInput input;
        input.name = field(ctx, "name");
        // Kept optional: a field that was not sent later counts as "0", while a blank one reaches
        // the money parser and is not accepted as zero.
        input.target = ctx.form_value("target");
        input.current = ctx.form_value("current");
        input.target_date = field(ctx, "target_date");
        input.essential = field(ctx, "essential") == "yes";
        // Anything but "yes", including a missing field, means false. For a new fund this value is
        // ignored, as creation sets it active.
        input.active = field(ctx, "active") == "yes";
        input.notes = field(ctx, "notes");
        save_sinking_fund(db, id, input);
        return std::string("Sinking fund saved.");
    });
}

Response create_sinking_fund(RequestContext& ctx) { return save_fund(ctx, std::nullopt); }

Response update_sinking_fund(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("fund_id");
    // Answers an unknown id with a 404 before the form is looked at. The save makes its own check
    // as well and reports a fund it can't find as a validation sentence.
    if (ctx.db().scalar("SELECT 1 FROM sinking_funds WHERE id = :id", {{":id", id}}).is_null()) {
        throw HttpError(404);
    }
    return save_fund(ctx, id);
}

}  // namespace

nlohmann::json emergency_view(Db& db) {
    const EmergencyFundSummary summary = emergency_fund_summary(db);
    // Starts from the raw record and adds texts under new keys, so "liquid_cents" remains a number
    // or a long digit text next to the formatted "liquid".
    nlohmann::json view = summary.to_json();
    view["liquid"] = filters::money(summary.liquid_cents);
    view["reserved"] = filters::money(summary.reserved_cents);
    view["unreserved"] = filters::money(summary.unreserved_cents);
    view["monthly_essential"] = filters::money(summary.monthly_essential_cents);
    view["has_runway"] = summary.runway_months.has_value();
    view["runway"] = runway_text(summary.runway_months);
    view["has_basis"] = summary.basis_months > 0;
    return view;
}

nlohmann::json reserves_section_view(Db& db) {
    nlohmann::json choices = nlohmann::json::array();
    for (const auto& row : active_category_rows(db, /*include_transfers=*/false)) {
        choices.push_back({{"id", row.integer("id")},
                           {"name", row.text("name")},
                           {"essential", row.integer("essential") == 1}});
    }
    nlohmann::json funds = nlohmann::json::array();
    for (const auto& row : all_sinking_funds(db)) {
        // Begins with every stored column, then overwrites some of them: the flags turn from 0 or
        // 1 into booleans. "target" is the amount for display and "target_input" the one for the
        // form field, and likewise for "current".
        nlohmann::json fund = row_json(row);
        fund["target"] = filters::money(row.integer("target_cents"));
        fund["current"] = filters::money(row.integer("current_cents"));
        fund["target_input"] = filters::cents_input(row.integer("target_cents"));
        fund["current_input"] = filters::cents_input(row.integer("current_cents"));
        fund["target_date"] = row.text("target_date");
        // Taken from the stored null, not from the text above, so the page can tell an undated
        // fund directly.
        fund["has_target_date"] = !row["target_date"].is_null();
        fund["active"] = row.integer("active") == 1;
        fund["essential"] = row.integer("essential") == 1;
        funds.push_back(std::move(fund));
    }
    // Must be read before the return statement, which moves the array away.
    const bool has_funds = !funds.empty();
    return {{"emergency", emergency_view(db)},
            {"essential_choices", std::move(choices)},
            {"sinking_funds", std::move(funds)},
            {"has_sinking_funds", has_funds}};
}

// The name in the update route's placeholder must stay the same as the one update_sinking_fund
// asks for, "fund_id".
void register_reserves_page(web::Blueprint& ledger) {
    ledger.post("/essential-categories", "save_essential_categories",
                save_essential_categories_action);
    ledger.post("/sinking-funds", "create_sinking_fund", create_sinking_fund);
    ledger.post("/sinking-funds/<int:fund_id>", "update_sinking_fund", update_sinking_fund);
}

}  // namespace quorvanta::ledger
