#pragma once
/// Calendar texts and exact rounding shared by the report modules: English month names, plain
/// dates, and whole-number division with halves to the even neighbour.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::insights {

__extension__ typedef __int128 ReportInt128;

/// A calendar date without time zone.
struct CalendarDate {
    int year = 0;
    int month = 0;  ///< 1 to 12
    int day = 0;    ///< 1 to the month's last day
};

/// "Jan" to "Dec" for 1 to 12.
std::string_view month_abbreviation(int month);
/// "January" to "December" for 1 to 12.
std::string_view month_full_name(int month);

/// Number of days of a month (28 to 31).
int days_in_month(int year, int month);

/// Reads "YYYY-MM-DD" (any trailing text ignored); std::nullopt when it is not a real date.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);
/// "YYYY-MM-DD".
std::string format_calendar_date(const CalendarDate& date);
/// "YYYY-MM".
std::string format_month_key(int year, int month);

/// Today's local date, through the one clock.
CalendarDate local_today();

/// `numerator / denominator` rounded to a whole number, exact halves to the even neighbour.
/// The denominator must not be 0.
ReportInt128 divide_half_even(ReportInt128 numerator, ReportInt128 denominator);

/// The value as 64-bit cents; throws std::overflow_error when it does not fit.
std::int64_t to_cents(ReportInt128 value);

}  // namespace quorvanta::insights
