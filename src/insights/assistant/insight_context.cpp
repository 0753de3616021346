/*
 * Puts sections about one selected year in front of an existing snapshot. Small builders each turn
 * a part of the computed insights, or of the annual report, into ordered JSON, and
 * `enrich_insight_context` joins them in a fixed order before copying the snapshot's own members
 * in. It works only on the values passed in and changes none of them; the report may be null,
 * which empties the month matrix and changes how the outliers are ordered.
 */
#include "insights/assistant/insight_context.hpp"

#include <limits>

namespace quorvanta::insights {

namespace {

using ojson = nlohmann::ordered_json;

// Converts between the two JSON types by way of text. The plain type sorts members by name, so the
// result has them in alphabetical order. `dump` throws on text that is not valid UTF-8.
ojson ordered(const nlohmann::json& value) { return ojson::parse(value.dump()); }

// An absent value becomes null, so that "not known" is not mistaken for a measured zero.
template <class T>
ojson optional_value(const std::optional<T>& value) {
    return value ? ojson(*value) : ojson(nullptr);
}

// Clamps instead of wrapping: a sum one above the 64-bit maximum gives the maximum, not a large
// negative number.
std::int64_t narrowed(Int128 value) {
    constexpr Int128 high = std::numeric_limits<std::int64_t>::max();
    constexpr Int128 low = std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value > high ? high : value < low ? low : value);
}

// Only `selected_year` varies. The rest is fixed wording that travels with the figures and tells
// the model how to read them, so editing a sentence here changes how it is instructed.
ojson analysis_scope(int year) {
    return {
        {"purpose",
         "Find second-order, decision-relevant insights for the selected year; do not recap the "
         "insights page or list ledger rows."},
        {"selected_year", year},
        {"raw_transaction_detail",
         "Recent transactions are a bounded supporting sample. Use them only to test a material "
         "hypothesis, never to build an inventory of purchases or category mismatches."},
        {"position_definition",
         "The known position is user-included assets minus user-included liabilities; property "
         "may be excluded on purpose for a conservative position."},
        {"retirement_definition",
         "Retirement means every account explicitly marked include_in_retirement, including a "
         "taxable account when the owner chose to fund retirement with it."},
        {"planning_scenario_definition",
         "Saved planning scenarios carry explicit user overrides that represent the owner's "
         "intent; defaults and overrides are not equivalent."},
        {"account_planning_context_definition",
         "Account planning notes are facts the owner supplied about an account's purpose or "
         "terms; an absent conventional term or a flexible schedule stated there is known "
         "context, not missing data."},
        {"mortgage_payment_definition",
         "A total mortgage payment can combine scheduled principal and interest, escrow, extra "
         "principal, HOA and fees; only the supported components count as housing cost."}};
}

// Amounts are whole cents. The two emergency figures are computed in 128 bits and narrowed for
// JSON. For 2024 the citable identifier is "insights:year:2024".
ojson requested_year(int year, const FinancialInsights& insights) {
    return {{"year", year},
            {"reconciled_month_count", insights.reconciled_months},
            {"positive_month_count", insights.positive_months},
            {"negative_month_count", insights.negative_months},
            {"savings_rate", optional_value(insights.savings_rate)},
            {"essential_spending_cents", insights.essential_spending_cents},
            {"essential_income_share", optional_value(insights.essential_income_share)},
            {"emergency_six_month_target_cents", narrowed(insights.six_month_target_cents)},
            {"emergency_six_month_gap_cents", narrowed(insights.six_month_gap_cents)},
            {"source", "insights:year:" + std::to_string(year)}};
}

// Numbering starts at 1 and follows the card order, so the second card of 2024 is
// "insights:observation:2024:2". An identifier therefore names a position: reordering the cards
// moves it to another observation.
ojson observations(int year, const FinancialInsights& insights) {
    ojson list = ojson::array();
    int n = 0;
    for (const InsightCard& card : insights.items) {
        list.push_back({{"area", card.area},
                        {"title", card.title},
                        {"metric", card.metric},
                        {"detail", card.detail},
                        {"equation", card.equation},
                        {"source", "insights:observation:" + std::to_string(year) + ":" +
                                       std::to_string(++n)}});
    }
    return list;
}

ojson month_category_matrix(const AnnualReport* report) {
    ojson months = ojson::array();
    // Without a report the section is an empty list, not a missing member.
    if (!report) return months;
    for (const ReportMonth& month : report->months) {
        // Such months are left out, not shown as zeros, so the list can hold fewer months than the
        // report and a position in it is not a month number; read `month` instead.
        if (!month.is_reconciled || month.transaction_count <= 0) continue;
        ojson spending = ojson::object();
        for (const ReportCell& cell : month.categories) {
            // Only exact zeros are skipped; negative amounts, such as a category with net refunds,
            // stay. A month with nothing left still gives an empty object.
            if (cell.amount != 0) spending[cell.name] = cell.amount;
        }
        months.push_back({{"month", month.key},
                          {"income_cents", month.income},
                          {"spending_cents", month.spending},
                          {"net_cash_flow_cents", month.net},
                          {"transaction_count", month.transaction_count},
                          {"category_spending_cents", spending},
                          {"source", "month:" + month.key}});
    }
    return months;
}

ojson category_variance(const FinancialInsights& insights, const AnnualReport* report) {
    // Pointers into `insights`, used only within this call, spare copying the diagnostics.
    std::vector<const CategoryDiagnostic*> outliers;
    if (report) {
        // Matrix order, the order the diagnostics were made in.
        for (const std::string& name : report->categories) {
            const auto found = insights.category_diagnostics.find(name);
            if (found != insights.category_diagnostics.end()) outliers.push_back(&found->second);
        }
    } else {
        // With no report to give an order, the map's own order is used and every diagnostic is
        // considered. With a report, one whose category the report does not list is skipped.
        for (const auto& [name, diagnostic] : insights.category_diagnostics) {
            outliers.push_back(&diagnostic);
        }
    }
    ojson list = ojson::array();
    for (const CategoryDiagnostic* diagnostic : outliers) {
        if (!diagnostic->material_outlier) continue;
        ojson record = ordered(diagnostic->to_json());
        // The contributors are removed from the copy only; the diagnostic in `insights` keeps
        // them.
        record.erase("contributors");
        list.push_back(std::move(record));
    }
    return list;
}

}  // namespace

// Members keep the order in which they are first assigned, so moving a line here moves that
// section in the document the model reads.
ojson enrich_insight_context(const ojson& context, int year, const FinancialInsights& insights,
                             const AnnualReport* report) {
    ojson enriched = ojson::object();
    enriched["analysis_scope"] = analysis_scope(year);
    enriched["requested_insight_year"] = requested_year(year, insights);
    enriched["deterministic_observations"] = observations(year, insights);
    enriched["selected_year_income_profile"] = ordered(insights.income_profile.to_json());
    enriched["selected_year_month_category_matrix"] = month_category_matrix(report);
    enriched["selected_year_category_variance"] = category_variance(insights, report);
    // Passes on the counts and the evidence identifier, not the individual price increases.
    enriched["selected_year_grocery_price_evidence"] = {
        {"comparable_product_count", insights.grocery_price_drivers.comparable_products},
        {"material_price_increase_count",
         static_cast<std::int64_t>(insights.grocery_price_drivers.price_increases.size())},
        {"source", insights.grocery_price_drivers.source}};
    // Comes last, so the snapshot wins over a section of the same name: the value is replaced, but
    // the member keeps its earlier place. Other members follow in the snapshot's order.
    for (const auto& [key, value] : context.items()) enriched[key] = value;
    return enriched;
}

}  // namespace quorvanta::insights
