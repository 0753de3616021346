#include "insights/dashboard_page.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "insights/financial_history.hpp"
#include "ledger/reserves/snapshot_grid.hpp"
#include "ledger/reserves/snapshot_grid_page.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::insights {

namespace {

std::string money_text(const std::optional<Int128>& cents) {
    return cents ? filters::money(*cents) : "—";
}

// Basis points as a percentage with two decimals ("25.00%", "-3.05%").
std::string rate_text(const std::optional<Int128>& basis_points) {
    if (!basis_points) return "—";
    const Int128 magnitude = *basis_points < 0 ? -*basis_points : *basis_points;
    const std::string fraction = integer_text(magnitude % 100);
    return (*basis_points < 0 ? "-" : "") + integer_text(magnitude / 100) + "." +
           (fraction.size() == 1 ? "0" : "") + fraction + "%";
}

// The year's history as the overview table shows it.
nlohmann::json wealth_view(Db& db, int year) {
    const FinancialHistory history = financial_history(db, year);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : history.rows) {
        nlohmann::json view = row.to_json();
        view["leftover"] = money_text(row.leftover_cents);
        view["savings_rate"] = rate_text(row.savings_rate_basis_points);
        view["assets"] = money_text(row.assets_cents);
        view["debts"] = money_text(row.debts_cents);
        view["net_worth"] = money_text(row.net_worth_cents);
        view["gain_loss"] = money_text(row.gain_loss_cents);
        view["from_snapshot"] = row.leftover_source == "snapshot_fallback";
        rows.push_back(std::move(view));
    }
    nlohmann::json wealth = {{"rows", rows},
                             {"uses_generic_balances", history.uses_generic_balances}};
    if (history.latest_complete) {
        const HistoryRow& latest = history.rows[*history.latest_complete];
        wealth["latest_complete"] = {{"label", filters::month_name(latest.month)},
                                     {"net_worth", money_text(latest.net_worth_cents)}};
    }
    return wealth;
}

// The month the grid's month form edits: the one asked for within the year, else this month in
// the current year, else December.
std::string form_month(web::RequestContext& ctx, int year) {
    const std::string prefix = std::to_string(year) + "-";
    if (const auto asked = ledger::snapshot_month(ctx.arg("snapshot_month").value_or(""));
        asked && asked->rfind(prefix, 0) == 0) {
        return *asked;
    }
    const std::string today = clock::local_date(clock::now());
    return today.rfind(prefix, 0) == 0 ? today.substr(0, 7) : prefix + "12";
}

// The overview: the household's entry point to the pages that exist, the year's financial
// history and the monthly snapshot grid; the health and readiness cards join it as their
// features arrive.
web::Response dashboard(web::RequestContext& ctx) {
    Db& db = ctx.db();
    const auto year_arg = ctx.arg("year");
    const int year =
        selected_report_year(year_arg ? std::optional<std::string_view>(*year_arg) : std::nullopt);
    nlohmann::json view = {
        {"page_title", "Overview"}, {"selected_year", year}, {"wealth", wealth_view(db, year)}};
    view.update(ledger::snapshot_grid_view(db, year, form_month(ctx, year)));
    return ctx.render("dashboard.html", view);
}

}  // namespace

void register_dashboard_page(web::Blueprint& ledger) {
    ledger.get("/", "dashboard", dashboard, {.nav = {"Overview", 10}});
}

}  // namespace quorvanta::insights
