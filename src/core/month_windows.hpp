#pragma once
/// Calendar months as windows over dated text columns, for counting a year's rows by month in one
/// query instead of one query per month.

#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta {

/*
** A common table expression `month_windows(month, next)` with one row per "YYYY-MM" month: the
** month's own text and the following month's. A dated text column lies in a month's window
** exactly when it is at least `month` and below `next`, the same test a query over that one
** month makes. Use as "WITH " + cte + " SELECT ... FROM month_windows AS w JOIN ..." with
** `params` bound.
*/
struct MonthWindows {
    std::string cte;
    Params params;
};

/// The windows of valid "YYYY-MM" months (at least one). Throws std::invalid_argument otherwise.
MonthWindows month_windows(const std::vector<std::string>& months);

/// The "YYYY-MM" month after a valid "YYYY-MM" month. Throws std::invalid_argument otherwise.
std::string next_month_key(std::string_view month);

}  // namespace quorvanta
