#pragma once
/// The income profile of closed months: where classified income comes from, how regularly it
/// arrives and how much it varies from month to month.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "insights/reports.hpp"

namespace quorvanta::insights {

struct IncomeSource {
    std::string merchant_key;
    std::string name;
    std::int64_t total_cents = 0;
    double share = 0;
    std::int64_t payment_count = 0;
    std::int64_t deposit_count = 0;
    std::int64_t split_event_count = 0;
    std::int64_t average_payment_cents = 0;
    std::int64_t minimum_payment_cents = 0;
    std::int64_t maximum_payment_cents = 0;
    std::optional<double> payment_variation;
    std::optional<double> median_gap_days;
    std::string cadence;
    std::int64_t typical_payments_per_month = 0;
    std::vector<std::string> above_typical_months;
    std::string first_date;
    std::string last_date;

    nlohmann::json to_json() const;
};

struct MonthlyIncome {
    std::string month;
    std::int64_t income_cents = 0;
};

struct IncomeProfile {
    std::vector<IncomeSource> sources;
    std::optional<std::int64_t> median_monthly_cents;
    std::optional<std::int64_t> average_monthly_cents;
    std::optional<std::int64_t> income_range_cents;
    std::optional<std::int64_t> minimum_monthly_cents;
    std::optional<std::int64_t> maximum_monthly_cents;
    std::optional<std::int64_t> average_minus_median_cents;
    std::optional<std::int64_t> median_annualized_cents;
    std::optional<std::int64_t> average_annualized_cents;
    std::optional<double> monthly_variation;
    std::optional<std::int64_t> first_half_median_cents;
    std::optional<std::int64_t> recent_half_median_cents;
    std::optional<std::int64_t> baseline_shift_cents;
    std::optional<double> top_source_share;
    std::vector<MonthlyIncome> reconciled_monthly_totals;
    std::string source;

    nlohmann::json to_json() const;
};

/*
** The income profile of the report's closed months (`closed_months`, YYYY-MM in month order)
** over the year's counted income rows; `closed_income_cents` is the closed months' income that
** source shares are taken of. Reads transactions; writes nothing.
*/
IncomeProfile _income_profile(Db& db, const AnnualReport& report,
                              const std::vector<std::string>& closed_months,
                              std::int64_t closed_income_cents);

}  // namespace quorvanta::insights
