/*
 * Builds the SQL text of a month table together with the bindings that fill it. month_windows
 * numbers a pair of placeholders by each month's position, and next_month_key both validates the
 * month and computes the exclusive end of its window.
 */
#include "core/month_windows.hpp"

#include <cstdio>
#include <stdexcept>

namespace quorvanta {

std::string next_month_key(std::string_view month) {
    auto digit = [&](std::size_t i) { return month[i] >= '0' && month[i] <= '9'; };
    // The length is tested first because the digit lambda indexes without a bounds check.
    if (month.size() != 7 || month[4] != '-' || !digit(0) || !digit(1) || !digit(2) || !digit(3) ||
        !digit(5) || !digit(6)) {
        throw std::invalid_argument("a YYYY-MM month is needed");
    }
    int year = std::stoi(std::string(month.substr(0, 4)));
    int number = std::stoi(std::string(month.substr(5, 2)));
    if (number < 1 || number > 12) throw std::invalid_argument("a YYYY-MM month is needed");
    // "2024-12" becomes "2025-01".
    if (++number == 13) {
        number = 1;
        ++year;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d", year, number);
    return text;
}

MonthWindows month_windows(const std::vector<std::string>& months) {
    if (months.empty()) throw std::invalid_argument("at least one month is needed");
    MonthWindows out;
    out.cte = "month_windows(month, next) AS (VALUES ";
    for (std::size_t i = 0; i < months.size(); ++i) {
        const std::string month = ":window_month_" + std::to_string(i);
        const std::string next = ":window_next_" + std::to_string(i);
        if (i > 0) out.cte += ", ";
        out.cte += "(" + month + ", " + next + ")";
        out.params.emplace_back(month, months[i]);
        // A malformed month throws here, so no partial result is returned. Month texts travel only
        // as bound values, never inside the SQL.
        out.params.emplace_back(next, next_month_key(months[i]));
    }
    out.cte += ")";
    return out;
}

}  // namespace quorvanta
