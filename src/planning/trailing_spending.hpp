#pragma once
/// The household's spending over the last twelve closed months, yearly, split into what a
/// retirement budget keeps and what it leaves out, with the mortgage payments on their own.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::planning {

/// One category's yearly spending, in whole dollars.
struct RetirementSpendingCategory {
    std::string category;
    std::int64_t eligible_annual = 0;  ///< without the retirement-excluded rows
    std::int64_t excluded_annual = 0;  ///< the retirement-excluded rows only
};

/// Yearly spending in cents, averaged over the closed months of the window.
struct TrailingSpending {
    std::int64_t annual_spending = 0;
    std::int64_t annual_non_mortgage_spending = 0;
    std::int64_t annual_mortgage_spending = 0;
    std::int64_t annual_mortgage_payment_spending = 0;
    std::int64_t annual_retirement_spending = 0;
    std::int64_t annual_retirement_excluded_spending = 0;  ///< not clamped at 0
    std::int64_t annual_retirement_mortgage_payment_spending = 0;
    std::vector<RetirementSpendingCategory> retirement_spending_categories;
    std::int64_t active_months = 0;  ///< closed months in the window

    /// The categories as `category`, `eligibleAnnual`, `excludedAnnual`.
    nlohmann::json categories_json() const;
};

/// The category of mortgage and HOA payments.
inline constexpr std::string_view MORTGAGE_CATEGORY = "Mortgage + HOA";

/*
** An SQL condition over a transaction `t` joined to its category `c`: a mortgage payment is
** money out in the mortgage category whose merchant names a loan, housing, a mortgage or "phm".
*/
inline constexpr std::string_view MORTGAGE_PAYMENT_MERCHANT_SQL = R"sql((
        instr(lower(t.merchant), 'loan') > 0 OR instr(lower(t.merchant), 'housing') > 0
        OR instr(lower(t.merchant), 'mortgage') > 0 OR instr(lower(t.merchant), 'phm') > 0))sql";

/*
** Spending (expense and refund allocations of non-duplicate rows, split rows by their valid
** splits) of the closed months among the twelve months before today's month, summed, divided by
** the number of closed months and times twelve, rounded to whole cents with halves to even.
** Every figure is 0 without a closed month. Only reads.
*/
TrailingSpending _trailing_complete_month_spending(Db& db);

}  // namespace quorvanta::planning
