/*
 * Builds the view of the insights page and renders it. The handler settles the year, takes the
 * annual report for it, and gets the emergency fund and insight figures from the database's
 * remembered values or builds them. The view helpers then add display text and links beside the
 * raw numbers of the JSON forms, and the handler joins these with the assistant's settings and the
 * saved analyses before rendering.
 */
#include "insights/insight_cards/insights_page.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "insights/assistant/assistant_pages.hpp"
#include "insights/assistant/insight_analysis_settings.hpp"
#include "insights/insight_cards/financial_insights.hpp"
#include "insights/insight_cards/insight_text.hpp"
#include "insights/profile_completeness.hpp"
#include "ledger/reserves/reserves.hpp"
#include "shell/ai_work.hpp"
#include "shell/route_helpers.hpp"

namespace quorvanta::insights {

namespace {

using web::RequestContext;
using web::Response;

constexpr std::int64_t SECONDS_PER_MINUTE = 60;

// Where a card's link goes, by its target.
std::string target_address(const InsightCard& card, int year) {
    // A category or month card without a value still gets a link, with an empty parameter.
    const std::string value = card.target_value.value_or("");
    if (card.target == "emergency") return "/accounts?view=reserves";
    if (card.target == "income") return "#income-profile";
    if (card.target == "category") {
        // Encoding keeps a name such as "Food & Home" in one parameter; a bare "&" would end it
        // early.
        return "/transactions?" + url::form_encode({{"category", value}});
    }
    if (card.target == "month") return "/transactions?" + url::form_encode({{"month", value}});
    // A target not matched above falls back to the page of the chosen year.
    return "/?year=" + std::to_string(year);
}

// Extends each card's JSON form with what the template needs ready-made: a link, a state flag and
// formatted contributor figures. The cards in `insights` are left unchanged, which matters because
// they belong to the remembered figures.
nlohmann::json cards_view(const FinancialInsights& insights, int year) {
    nlohmann::json cards = nlohmann::json::array();
    for (const InsightCard& card : insights.items) {
        nlohmann::json view = card.to_json();
        view["href"] = target_address(card, year);
        // The state becomes part of the key, so a template can test for a flag instead of
        // comparing strings.
        view["state_" + card.state] = true;
        for (auto& contributor : view["contributors"]) {
            contributor["amount"] = _money(contributor["amount_cents"].get<std::int64_t>());
            // The share can be null, and get<double> throws on a null, so the dash is chosen
            // before any conversion.
            contributor["share_text"] = contributor["share"].is_null()
                                            ? std::string("—")
                                            : _percent(contributor["share"].get<double>());
        }
        view["has_contributors"] = !card.contributors.empty();
        cards.push_back(std::move(view));
    }
    return cards;
}

// Adds text forms beside the raw cents of the profile. Figures that are absent, as the optional
// fields allow, show as a dash rather than as zero.
nlohmann::json income_view(const IncomeProfile& profile) {
    nlohmann::json view = profile.to_json();
    for (auto& source : view["sources"]) {
        source["total"] = _money(source["total_cents"].get<std::int64_t>());
        // A source's share is a plain double in IncomeSource, so it needs no null check, unlike a
        // contributor's share.
        source["share_text"] = _percent(source["share"].get<double>());
        source["average_payment"] = _money(source["average_payment_cents"].get<std::int64_t>());
    }
    const auto money = [](const std::optional<std::int64_t>& cents) {
        return cents ? _money(*cents) : std::string("—");
    };
    view["median_monthly"] = money(profile.median_monthly_cents);
    view["average_monthly"] = money(profile.average_monthly_cents);
    view["income_range"] = money(profile.income_range_cents);
    view["variation_text"] = _percent(profile.monthly_variation);
    view["has_sources"] = !profile.sources.empty();
    return view;
}

// What the page shows beside the annual report, all read from the database.
struct InsightFigures {
    // The insights are computed from this summary, so the two are remembered together and the page
    // cannot pair one with a different version of the other.
    ledger::EmergencyFundSummary emergency;
    FinancialInsights insights;
};

}  // namespace

Response _render_insights_page(RequestContext& ctx, std::optional<std::string> analysis_error,
                               bool check_provider_readiness) {
    Db& db = ctx.db();
    const auto year_arg = ctx.value("year");
    // The view borrows the text of `year_arg`, which outlives the call. A request without a year
    // passes nullopt and leaves the choice to selected_report_year.
    const int year =
        selected_report_year(year_arg ? std::optional<std::string_view>(*year_arg) : std::nullopt);
    const auto kept_report = kept_annual_report(db, year);
    // `report` refers to what `kept_report` holds, so that handle has to stay in scope until the
    // page is rendered.
    const AnnualReport& report = *kept_report;
    // The key carries the year and the local date, so another year or a new day gets its own
    // figures. Any further input that changes the result has to become part of the key too.
    const auto figures = db.remembered_as<InsightFigures>(
        "insight figures " + std::to_string(year) + " " + clock::local_date(clock::now()), [&] {
            InsightFigures made;
            // The summary comes first because build_financial_insights takes it as an argument.
            made.emergency = ledger::emergency_fund_summary(db);
            made.insights = build_financial_insights(db, report, made.emergency);
            return made;
        });
    const ledger::EmergencyFundSummary& emergency = figures->emergency;
    const FinancialInsights& insights = figures->insights;

    // Read outside the remembered figures, so provider readiness is worked out for this request
    // and not reused with them.
    const InsightAnalysisSettings settings = insight_analysis_settings(
        db, ctx.config(), &ctx.app().service<shell::AIWorkSlot>(), check_provider_readiness);
    nlohmann::json analysis_settings = settings.to_json();
    analysis_settings["ready"] = settings.effective_ready;
    // Shown in minutes, rounded up by the division below: 60 seconds give 1 and 61 give 2.
    const std::int64_t timeout_seconds = ctx.config().integer("INSIGHT_TIMEOUT_SECONDS");
    nlohmann::json insights_view = insights.to_json();
    // The display forms go in before `view` is built, because `view` takes a copy of
    // `insights_view`.
    insights_view["cards"] = cards_view(insights, year);
    insights_view["income"] = income_view(insights.income_profile);
    // The list becomes a JSON object because every entry is a pair starting with a string; an
    // entry of another shape would turn the whole into an array.
    nlohmann::json view = {
        {"page_title", "Insights"},
        {"selected_year", year},
        {"previous_year", year - 1},
        {"next_year", year + 1},
        {"report", report.to_json()},
        {"emergency", emergency.to_json()},
        {"insights", insights_view},
        {"insight_analysis", analysis_settings},
        {"insight_timeout_minutes",
         (timeout_seconds + SECONDS_PER_MINUTE - 1) / SECONDS_PER_MINUTE},
        {"profile_completeness", financial_profile_completeness(db).to_json()},
        {"analysis_error", analysis_error ? nlohmann::json(*analysis_error) : nlohmann::json()}};
    add_saved_analyses(ctx, year, view);
    return ctx.render("insights.html", view);
}

void register_insights_page(web::Blueprint& ledger) {
    // The lambda passes the context alone, so a plain visit uses the defaults: no analysis error,
    // and readiness checked.
    ledger.get("/insights", "insights",
               [](RequestContext& ctx) { return _render_insights_page(ctx); },
               {.nav = {"Insights", 70}});
}

}  // namespace quorvanta::insights
