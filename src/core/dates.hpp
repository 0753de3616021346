#pragma once
/// Calendar dates as the ledger writes them: strict "YYYY-MM-DD" text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::dates {

/// The day of a strict "YYYY-MM-DD" calendar date (year 1 or later), or std::nullopt.
std::optional<std::chrono::sys_days> parse(std::string_view text);
/// True for a strict "YYYY-MM-DD" text naming a real calendar day.
inline bool is_valid(std::string_view text) { return parse(text).has_value(); }
/// "YYYY-MM-DD" of a day.
std::string format(std::chrono::sys_days day);
/// Days in a month of the proleptic Gregorian calendar.
int days_in_month(int year, int month);

}  // namespace quorvanta::dates
