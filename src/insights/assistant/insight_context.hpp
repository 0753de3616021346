#pragma once
/// The yearly deep dive's snapshot: the selected year's deterministic insight evidence put ahead
/// of the assistant snapshot, so the tool starts from what the insights page already states.

#include <nlohmann/json.hpp>

#include "insights/insight_cards/financial_insights.hpp"
#include "insights/reports.hpp"

namespace quorvanta::insights {

/*
** A new object: `analysis_scope`, `requested_insight_year`, `deterministic_observations`,
** `selected_year_income_profile`, `selected_year_month_category_matrix` (closed months with
** activity of `report`; empty without a report), `selected_year_category_variance` and
** `selected_year_grocery_price_evidence`, then every member of `context` in its order.
*/
nlohmann::ordered_json enrich_insight_context(const nlohmann::ordered_json& context, int year,
                                              const FinancialInsights& insights,
                                              const AnnualReport* report = nullptr);

}  // namespace quorvanta::insights
