/*
 * Averages reconciled spending to yearly figures with two queries: one counts the reconciled
 * months in a twelve-month window, the other streams the expense and refund allocations posted in
 * those months. The row callback adds each amount to running totals and to a per-category map,
 * both in 128-bit integers, and nothing is rounded until the last row is in. With no reconciled
 * month the function returns early, which also keeps a zero out of the later divisions. The JSON
 * method only renders the finished category list in the order it was left.
 */
#include "planning/trailing_spending.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/rounding.hpp"
#include "core/text.hpp"
#include "insights/reports.hpp"

namespace quorvanta::planning {

namespace {

// Running totals in cents, money out counted as positive. The buckets overlap: a mortgage payment
// is in spending, mortgage and mortgage_payment at once, so they must not be added together.
struct Sums {
    Int128 spending = 0;
    Int128 excluded = 0;
    Int128 mortgage = 0;
    Int128 mortgage_payment = 0;
    Int128 eligible_mortgage_payment = 0;
};

// Unlike the buckets of Sums, these two are disjoint: a row goes to one side only, and together
// they make the category's total.
struct CategorySums {
    Int128 eligible = 0;
    Int128 excluded = 0;
};

// The cast has no range check, so it is used on final rounded figures and not on running sums.
std::int64_t narrow(Int128 value) { return static_cast<std::int64_t>(value); }

}  // namespace

// The amounts are whole dollars, while the other yearly figures of the struct are cents. Starting
// from array() makes an empty list come out as [] and not null.
nlohmann::json TrailingSpending::categories_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& row : retirement_spending_categories) {
        list.push_back({{"category", row.category},
                        {"eligibleAnnual", row.eligible_annual},
                        {"excludedAnnual", row.excluded_annual}});
    }
    return list;
}

TrailingSpending _trailing_complete_month_spending(Db& db) {
    // The current month is still open, so the window ends with the month before it. With today in
    // March, last_month is February and eleven more steps back reach March of the previous year:
    // twelve months, both ends included.
    const std::string today_month = clock::local_date(clock::now()).substr(0, 7);
    const std::string last_month = insights::_previous_month(today_month);
    std::string first_month = last_month;
    for (int i = 0; i < 11; ++i) first_month = insights::_previous_month(first_month);
    const std::string window_start = first_month + "-01";
    const std::string window_end =
        last_month + "-" +
        std::to_string(dates::days_in_month(std::stoi(last_month.substr(0, 4)),
                                            std::stoi(last_month.substr(5, 2))));

    TrailingSpending result;
    result.active_months = db.scalar(R"sql(
        SELECT COUNT(*) FROM month_reconciliations WHERE month >= :first AND month <= :last)sql",
                                     {{":first", first_month}, {":last", last_month}})
                               .as_int();
    if (result.active_months == 0) return result;

    // The rows repeat the reconciled-month condition so that the sums cover the same months the
    // divisor counted. The callback reads columns by position, so the order of the final SELECT
    // must stay in step with it. The merchant condition needs the transactions table under the
    // alias t.
    const std::string sql = std::string("WITH report_rows AS (SELECT t.id AS id, ") +
                            "t.posted_date AS posted_date, t.amount_cents AS amount_cents, " +
                            "c.name AS category_name, " +
                            std::string(insights::REPORTING_KIND_SQL) +
                            R"sql( AS kind
        FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
        WHERE t.duplicate_of_id IS NULL AND t.posted_date >= :start AND t.posted_date <= :end
          AND substr(t.posted_date, 1, 7) IN (SELECT month FROM month_reconciliations)
    ), )sql" + std::string(insights::REPORT_ALLOCATION_CTES) +
                            R"sql(
    SELECT a.category_name AS category_name, a.amount_cents AS amount_cents,
           t.retirement_excluded AS excluded,
           (a.category_name = ')sql" +
                            std::string(MORTGAGE_CATEGORY) + R"sql(' COLLATE NOCASE) AS mortgage,
           )sql" + std::string(MORTGAGE_PAYMENT_MERCHANT_SQL) +
                            R"sql( AS payment_merchant
    FROM report_allocations AS a JOIN transactions AS t ON t.id = a.transaction_id
    WHERE a.kind IN ('expense', 'refund'))sql";

    Sums sums;
    std::map<std::string, CategorySums> by_category;
    db.for_each_view(sql, {{":start", window_start}, {":end", window_end}},
                     [&](const RowView& row) {
                         // Ledger amounts are negative for money out: -5000 adds 5000 to spending,
                         // and a refund of 2000 takes 2000 off.
                         const Int128 spent = -Int128(row.integer(1));
                         const bool excluded = row.integer(2) == 1;
                         const bool mortgage = row.integer(3) == 1;
                         // The merchant words count only inside the mortgage category, so a car
                         // loan filed elsewhere is no mortgage payment.
                         const bool payment = mortgage && row.integer(4) == 1;
                         sums.spending += spent;
                         if (excluded) sums.excluded += spent;
                         if (mortgage) sums.mortgage += spent;
                         if (payment) sums.mortgage_payment += spent;
                         if (payment && !excluded) sums.eligible_mortgage_payment += spent;
                         CategorySums& category = by_category[std::string(row.text(0))];
                         (excluded ? category.excluded : category.eligible) += spent;
                     });

    const Int128 months = result.active_months;
    // Multiplying before dividing leaves a single rounding: 100 cents over 7 months is 1200 / 7,
    // or 171, where rounding the monthly figure first would give 14 * 12 = 168.
    const auto annual = [&](Int128 sum) { return narrow(divide_half_even(sum * 12, months)); };
    const auto at_least_zero = [](std::int64_t value) { return std::max<std::int64_t>(0, value); };
    result.annual_spending = at_least_zero(annual(sums.spending));
    result.annual_non_mortgage_spending = at_least_zero(annual(sums.spending - sums.mortgage));
    result.annual_mortgage_spending = at_least_zero(annual(sums.mortgage));
    result.annual_mortgage_payment_spending = at_least_zero(annual(sums.mortgage_payment));
    result.annual_retirement_mortgage_payment_spending =
        at_least_zero(annual(sums.eligible_mortgage_payment));
    // Kept signed for the next step: if the excluded rows net to a refund of 200 against spending
    // of 1000, the retirement figure becomes 1200.
    result.annual_retirement_excluded_spending = annual(sums.excluded);
    result.annual_retirement_spending =
        at_least_zero(result.annual_spending - result.annual_retirement_excluded_spending);

    // Categories are listed by their unrounded eligible spending, largest first.
    std::vector<std::pair<Int128, RetirementSpendingCategory>> listed;
    for (const auto& [name, category] : by_category) {
        // The extra factor of 100 turns cents into whole dollars within the same rounding: 10000
        // cents over 3 months is 120000 / 300 = 400 dollars.
        RetirementSpendingCategory row{
            name, narrow(divide_half_even(category.eligible * 12, months * 100)),
            narrow(divide_half_even(category.excluded * 12, months * 100))};
        // A category is dropped when both sides round to zero, such as 50 cents over 12 months,
        // which is half a dollar and rounds to the even 0.
        if (row.eligible_annual != 0 || row.excluded_annual != 0) {
            listed.emplace_back(category.eligible, std::move(row));
        }
    }
    // Categories with equal sums fall back to their names, compared without regard to case.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return text::casefold(a.second.category) < text::casefold(b.second.category);
    });
    for (auto& entry : listed)
        result.retirement_spending_categories.push_back(std::move(entry.second));
    return result;
}

}  // namespace quorvanta::planning
