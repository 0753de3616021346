/*
 * Builds the JSON views behind the overview, getting-started and about pages and registers their
 * routes. For the overview the year is settled first and then drives the report, the wealth table
 * and the snapshot grid, while the recent transactions and the cards do not depend on it. Amounts
 * become display text and conditions become true or false members here, so the templates receive
 * finished values. The readiness cards pass through one helper that the settings page shares.
 */
#include "insights/dashboard_page.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "insights/financial_history.hpp"
#include "insights/overview_health.hpp"
#include "insights/reports.hpp"
#include "insights/setup_readiness.hpp"
#include "ledger/reserves/snapshot_grid.hpp"
#include "ledger/reserves/snapshot_grid_page.hpp"
#include "ledger/transactions/transaction_list.hpp"
#include "shell/ai_work.hpp"
#include "shell/filters.hpp"
#include "shell/profile/profile.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::insights {

namespace {

using web::RequestContext;
using web::Response;

/// Rows of the overview's recent activity.
constexpr std::int64_t RECENT_TRANSACTIONS = 8;
/// Categories the overview names from the year's ranking.
constexpr std::size_t TOP_CATEGORIES = 5;

// A missing amount shows as a dash, which keeps it apart from a real zero.
std::string money_text(const std::optional<Int128>& cents) {
    return cents ? filters::money(*cents) : "—";
}

// Basis points as a percentage with two decimals ("25.00%", "-3.05%").
std::string rate_text(const std::optional<Int128>& basis_points) {
    if (!basis_points) return "—";
    // The sign is taken off first and written once in front. Dividing the signed value would lose
    // it for small rates: -5 / 100 is 0, yet the text must be "-0.05%". For -305 the parts are 3
    // and 5, and the padding below turns the 5 into "05".
    const Int128 magnitude = *basis_points < 0 ? -*basis_points : *basis_points;
    const std::string fraction = integer_text(magnitude % 100);
    return (*basis_points < 0 ? "-" : "") + integer_text(magnitude / 100) + "." +
           (fraction.size() == 1 ? "0" : "") + fraction + "%";
}

// A ratio as a percentage with one decimal ("12.5%"); "—" without one.
std::string ratio_text(const std::optional<double>& ratio) {
    if (!ratio) return "—";
    char text[32];
    // The buffer's size bounds the write, so an extremely large ratio is cut short instead of
    // running past the end.
    std::snprintf(text, sizeof text, "%.1f%%", *ratio * 100.0);
    return text;
}

// The year's history as the overview table shows it.
nlohmann::json wealth_view(Db& db, int year) {
    // `kept` has to stay in scope as long as `history` is used: the reference below points into
    // the object this pointer shares.
    const auto kept = kept_financial_history(db, year);
    const FinancialHistory& history = *kept;
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : history.rows) {
        // The row's raw cents stay in the view under their `_cents` names, and the formatted texts
        // are added beside them under shorter ones.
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
    // `latest_complete` is an index into `rows`, not a month number. Without a complete month the
    // member is left out altogether, so a reader has to test for it first.
    if (history.latest_complete) {
        const HistoryRow& latest = history.rows[*history.latest_complete];
        wealth["latest_complete"] = {{"label", filters::month_name(latest.month)},
                                     {"net_worth", money_text(latest.net_worth_cents)}};
    }
    return wealth;
}

// The annual report as the overview summarises it: the year's totals, each month's income,
// spending and net, and the largest categories.
nlohmann::json report_view(const AnnualReport& report) {
    // A month counts as active by its number of transactions, not by its amounts: income and
    // spending of zero can still go with activity.
    nlohmann::json months = nlohmann::json::array();
    for (const auto& month : report.months) {
        months.push_back({{"key", month.key},
                          {"name", month.name},
                          {"income", filters::money(month.income)},
                          {"spending", filters::money(month.spending)},
                          {"net", filters::money(month.net)},
                          {"is_negative", month.net < 0},
                          {"savings_rate", ratio_text(month.savings_rate)},
                          {"transaction_count", month.transaction_count},
                          {"has_activity", month.transaction_count > 0},
                          {"is_current", month.is_current},
                          {"is_future", month.is_future},
                          {"is_reconciled", month.is_reconciled}});
    }
    nlohmann::json top = nlohmann::json::array();
    for (const auto& category : report.ranked_categories) {
        // Takes the first five as they come, so the choice relies on the report having ranked its
        // categories already. A year with fewer simply gives a shorter list.
        if (top.size() == TOP_CATEGORIES) break;
        top.push_back({{"rank", category.rank},
                       {"name", category.name},
                       {"total", filters::money(category.total)},
                       {"share", ratio_text(category.share)},
                       {"transaction_count", category.transaction_count}});
    }
    return {
        {"year", report.year},
        {"is_current_year", report.is_current_year},
        {"income", filters::money(report.income)},
        {"spending", filters::money(report.spending)},
        {"net", filters::money(report.net)},
        {"is_negative", report.net < 0},
        {"savings_rate", ratio_text(report.savings_rate)},
        {"transaction_count", report.transaction_count},
        {"has_activity", report.transaction_count > 0},
        {"active_months", report.active_months},
        {"average_months", report.average_months},
        {"monthly_spending_average",
         report.monthly_spending_average ? filters::money(*report.monthly_spending_average) : "—"},
        {"missing_recurring_count", report.missing_recurring_count},
        {"has_missing_recurring", report.missing_recurring_count > 0},
        {"unclassified_inflow_count", report.unclassified_inflow_count},
        {"has_unclassified_inflows", report.unclassified_inflow_count > 0},
        {"months", months},
        {"top_categories", top},
        {"has_top_categories", !top.empty()}};
}

// The newest transactions as the transactions list shows them, newest first.
nlohmann::json recent_view(Db& db) {
    // Category and account may be absent and are then passed on as JSON null, not as empty text.
    // The amount's sign tells the direction: -1250 cents is an expense, while 0 and above is not.
    nlohmann::json rows = nlohmann::json::array();
    for (const Row& row : ledger::list_transactions(db, {}, RECENT_TRANSACTIONS)) {
        const std::int64_t cents = row["amount_cents"].as_int();
        const auto category = row["category"].opt_text();
        const auto account = row["account"].opt_text();
        rows.push_back({{"id", row["id"].as_int()},
                        {"posted_date", row["posted_date"].as_text()},
                        {"merchant", row["merchant"].as_text()},
                        {"category", category ? nlohmann::json(*category) : nlohmann::json()},
                        {"account", account ? nlohmann::json(*account) : nlohmann::json()},
                        {"amount", filters::money(cents)},
                        {"is_expense", cents < 0},
                        {"is_pending", row["status"].as_text() == "pending"}});
    }
    return rows;
}

// The readiness cards with their links: an endpoint becomes an address once its page exists.
nlohmann::json readiness_view(RequestContext& ctx, const SetupReadiness& readiness) {
    // Works on the JSON copy of the readiness, leaving the caller's object as it was. Each card
    // needs `endpoint` and `state` as text, since the conversions below throw on anything else.
    nlohmann::json view = readiness.to_json();
    for (const char* group : {"core", "optional"}) {
        // Taken by reference, so that the members added below land in `view` and not in a copy.
        for (auto& card : view[group]) {
            const std::string endpoint = card["endpoint"];
            // The router is asked first, so an endpoint that is not registered leaves the card
            // without a link from here.
            if (!endpoint.empty() && ctx.app().router().has_endpoint(endpoint)) {
                card["href"] = ctx.url_for(endpoint);
            }
            // Turns the state into a flag of its own name: a card whose state is "ready" gains
            // `state_ready` = true. A renamed state therefore also renames the member a template
            // tests.
            card["state_" + card["state"].get<std::string>()] = true;
        }
    }
    view["all_core_ready"] = readiness.core_ready == readiness.core_total;
    return view;
}

// The profile's preferences decide whether the bank and backup cards are asked for, with the
// configured flag handed over as the backup default. As with the readiness cards, each state also
// becomes a flag, for example `state_attention`.
nlohmann::json health_view(RequestContext& ctx) {
    const Config& config = ctx.config();
    const ProfilePreferences preferences =
        profile_preferences(ctx.db(), config.flag("BACKUP_STATUS_DEFAULT_ENABLED"));
    nlohmann::json cards = nlohmann::json::array();
    for (const HealthCard& card :
         overview_health(ctx.db(), preferences.show_bank_tools, preferences.show_backup_status,
                         config.path("BACKUP_STATUS_PATH"), config.path("BACKUP_LOG_PATH"),
                         config.number("BACKUP_STALE_HOURS"))) {
        nlohmann::json view = card.to_json();
        view["state_" + card.state] = true;
        cards.push_back(std::move(view));
    }
    return cards;
}

// The month the grid's month form edits: the one asked for within the year, else this month in
// the current year, else December.
std::string form_month(RequestContext& ctx, int year) {
    const std::string prefix = std::to_string(year) + "-";
    // The prefix test keeps the form in the year on display: with 2024 selected, a request for
    // 2023-05 is passed over. The hyphen in the prefix makes the whole year match.
    if (const auto asked = ledger::snapshot_month(ctx.arg("snapshot_month").value_or(""));
        asked && asked->rfind(prefix, 0) == 0) {
        return *asked;
    }
    const std::string today = clock::local_date(clock::now());
    // Cuts the day off today's date: 2024-07-09 gives 2024-07 when 2024 is selected, while 2023
    // gives 2023-12.
    return today.rfind(prefix, 0) == 0 ? today.substr(0, 7) : prefix + "12";
}

/*
** The overview: the year's report and financial history, the newest transactions, the health
** and setup-readiness cards, and the monthly snapshot grid with its month form.
*/
Response dashboard(RequestContext& ctx) {
    Db& db = ctx.db();
    const auto year_arg = ctx.arg("year");
    // The view passed here points into `year_arg`, which is why the argument is kept in a named
    // variable and not fetched inside the call.
    const int year =
        selected_report_year(year_arg ? std::optional<std::string_view>(*year_arg) : std::nullopt);
    nlohmann::json view = {
        {"page_title", "Overview"},
        {"selected_year", year},
        {"readiness",
         readiness_view(
             ctx, setup_readiness(db, ctx.config(), &ctx.app().service<shell::AIWorkSlot>()))},
        {"report", report_view(*kept_annual_report(db, year))},
        {"wealth", wealth_view(db, year)},
        {"recent", recent_view(db)},
        {"health_cards", health_view(ctx)}};
    // Has to follow the building of `view`, because it looks at the finished list.
    view["has_recent"] = !view["recent"].empty();
    // Merges the grid's members into the top level of the view. A member of the same name set
    // above would be overwritten, so new names here must not clash with the grid's.
    view.update(ledger::snapshot_grid_view(db, year, form_month(ctx, year)));
    return ctx.render("dashboard.html", view);
}

// Shows the same readiness cards as the overview, together with the household's profile and
// whether the request counts as local.
Response getting_started(RequestContext& ctx) {
    const HouseholdProfile household =
        household_profile(ctx.db(), ctx.config().list("TAILSCALE_ALLOWED_USERS"));
    std::string stored_logins;
    // The break is put before each login except the first, so the text holds one login per line
    // and no empty last line; without logins it stays empty.
    for (const auto& login : household.allowed_tailscale_users) {
        if (!stored_logins.empty()) stored_logins += "\n";
        stored_logins += login;
    }
    nlohmann::json view = {
        {"page_title", "Getting started"},
        {"readiness",
         readiness_view(ctx, setup_readiness(ctx.db(), ctx.config(),
                                             &ctx.app().service<shell::AIWorkSlot>()))},
        {"household", household.to_json()},
        {"stored_logins_text", stored_logins},
        {"is_local", ctx.access.is_local()}};
    return ctx.render("getting_started.html", view);
}

Response about(RequestContext& ctx) { return ctx.render("about.html", {{"page_title", "About"}}); }

// The change is made inside the callback, on the database handed to it, so commit_or_flash
// controls the work as a whole. The callback returns the message text, and the overview's address
// is passed along for the response.
Response dismiss_getting_started(RequestContext& ctx) {
    return ctx.commit_or_flash(ctx.url_for("ledger.dashboard"), [](Db& db) {
        dismiss_onboarding(db);
        return std::string("Getting-started guidance hidden. You can reopen it from Settings.");
    });
}

}  // namespace

// Sets only `readiness` and leaves the other members of `view` alone; a value already there under
// that name is replaced.
void add_readiness_settings(RequestContext& ctx, nlohmann::json& view) {
    view["readiness"] = readiness_view(
        ctx, setup_readiness(ctx.db(), ctx.config(), &ctx.app().service<shell::AIWorkSlot>()));
}

void register_dashboard_page(web::Blueprint& ledger) {
    // The second argument is the endpoint name. dismiss_getting_started() builds its address from
    // "ledger.dashboard", so renaming this one means changing that call too.
    ledger.get("/", "dashboard", dashboard, {.nav = {"Overview", 10}});
    ledger.get("/getting-started", "getting_started", getting_started);
    ledger.get("/about", "about", about);
    // A POST because it changes stored data; the three pages above only read and are GET routes.
    ledger.post("/getting-started/dismiss", "dismiss_getting_started", dismiss_getting_started);
}

}  // namespace quorvanta::insights
