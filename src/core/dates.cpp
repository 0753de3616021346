/*
 * Converts between strict ten-character date text and day counts, and gives month lengths. For
 * years 1 to 9999, parse and format undo each other.
 */
#include "core/dates.hpp"

#include <cstdio>

namespace quorvanta::dates {

std::optional<std::chrono::sys_days> parse(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    int fields[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t lengths[3] = {4, 2, 2};
    for (int f = 0; f < 3; ++f) {
        for (std::size_t i = starts[f]; i < starts[f] + lengths[f]; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            fields[f] = fields[f] * 10 + (s[i] - '0');
        }
    }
    const std::chrono::year_month_day date{std::chrono::year{fields[0]},
                                           std::chrono::month{static_cast<unsigned>(fields[1])},
                                           std::chrono::day{static_cast<unsigned>(fields[2])}};
    // The digits alone do not make a date: "2024-02-30" gets this far as 2024, 2, 30 and fails
    // ok(). Year 0 passes ok(), so it is refused separately.
    if (fields[0] < 1 || !date.ok()) return std::nullopt;
    return std::chrono::sys_days{date};
}

std::string format(std::chrono::sys_days day) {
    const std::chrono::year_month_day date{day};
    char buf[32];
    // Zero padding keeps the width parse expects: year 33 becomes "0033".
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buf;
}

int days_in_month(int year, int month) {
    // The month must be 1 to 12. February gives 29 for 2024 and 28 for 2100.
    const std::chrono::year_month_day_last last{std::chrono::year{year} /
                                                std::chrono::month{static_cast<unsigned>(month)} /
                                                std::chrono::last};
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

}  // namespace quorvanta::dates
