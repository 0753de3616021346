#pragma once
/*
** The insight cards: one year's annual report and the emergency fund summary turned into a
** short ordered list of observations, each with the figure it rests on and its arithmetic, and
** the diagnostics behind them. Every observation uses closed ledger months only, so open or
** half-imported months never look like changes in saving or spending.
*/

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "insights/insight_cards/category_diagnostics.hpp"
#include "insights/insight_cards/income_profile.hpp"
#include "insights/reports.hpp"
#include "ledger/reserves/reserves.hpp"

namespace quorvanta::insights {

struct InsightCard {
    int order = 0;
    std::string state;  ///< attention, opportunity, setup or steady
    std::string area;
    std::string title;
    std::string metric;
    std::string metric_label;
    std::string detail;
    std::string equation;
    std::string target;  ///< overview, emergency, income, category or month
    std::optional<std::string> target_value;
    std::string action;
    std::vector<PeakContributor> contributors;
    std::optional<std::string> contributor_label;

    nlohmann::json to_json() const;
};

/// A ranked category of the report with its essential flag and ten-percent scenario; its
/// diagnostic is the one of `category_diagnostics` under its name, when there is one.
struct CategoryAnalysisEntry {
    RankedCategory ranked;
    bool essential = false;
    std::optional<std::int64_t> ten_percent_monthly_cents{};
    std::optional<std::int64_t> ten_percent_annual_cents{};
};

struct FinancialInsights {
    std::vector<InsightCard> items;
    std::map<std::string, std::int64_t> state_counts;
    std::int64_t reconciled_months = 0;
    std::optional<double> savings_rate;
    std::int64_t positive_months = 0;
    std::int64_t negative_months = 0;
    std::int64_t essential_categories = 0;
    std::int64_t essential_spending_cents = 0;
    std::optional<double> essential_income_share;
    std::vector<CategoryAnalysisEntry> category_analysis;
    std::map<std::string, CategoryDiagnostic> category_diagnostics;
    GroceryPriceDrivers grocery_price_drivers;
    IncomeProfile income_profile;
    std::vector<const ReportMonth*> active_months;  ///< into the report given
    Int128 six_month_target_cents = 0;
    Int128 six_month_gap_cents = 0;

    nlohmann::json to_json() const;
};

/*
** The cards and diagnostics of `report` (which must outlive the result) and `emergency`.
** Reads categories, transactions, receipt items and price history; writes nothing.
*/
FinancialInsights build_financial_insights(Db& db, const AnnualReport& report,
                                           const ledger::EmergencyFundSummary& emergency);

}  // namespace quorvanta::insights
