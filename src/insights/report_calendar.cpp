/*
 * Converts between calendar dates and fixed-width texts, and rounds and narrows wide integer sums
 * for reports. Month numbers run from 1 to 12, and one range check stands in front of the table
 * lookups. Parsing accepts a day only if its month has it, leap years included. Amounts stay in
 * 128 bits until they are narrowed, which throws instead of wrapping.
 */
#include "insights/report_calendar.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/clock.hpp"

namespace quorvanta::insights {

namespace {

constexpr std::array<std::string_view, 12> MONTH_ABBREVIATIONS = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> MONTH_FULL_NAMES = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Takes ASCII digits only, so a sign or a space fails. Callers pass two or four characters, which
// cannot overflow an int.
std::optional<int> read_digits(std::string_view text) {
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::size_t month_slot(int month) {
    if (month < 1 || month > 12) throw std::out_of_range("month outside 1 to 12");
    return static_cast<std::size_t>(month - 1);
}

}  // namespace

std::string_view month_abbreviation(int month) { return MONTH_ABBREVIATIONS[month_slot(month)]; }

std::string_view month_full_name(int month) { return MONTH_FULL_NAMES[month_slot(month)]; }

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Years divisible by 100 need divisibility by 400 as well: 1900 has 28 days in February, 2000
    // has 29.
    return month == 2 && leap ? 29 : DAYS[month_slot(month)];
}

std::optional<CalendarDate> parse_calendar_date(std::string_view text) {
    // The length test must come first, because the separators are read by position.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto year = read_digits(text.substr(0, 4));
    const auto month = read_digits(text.substr(5, 2));
    const auto day = read_digits(text.substr(8, 2));
    if (!year || !month || !day || *month < 1 || *month > 12) return std::nullopt;
    // Runs after the month check, since days_in_month throws for a month outside 1 to 12.
    // "2023-02-29" ends here.
    if (*day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    return CalendarDate{*year, *month, *day};
}

std::string format_calendar_date(const CalendarDate& date) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", date.year, date.month, date.day);
    return out;
}

std::string format_month_key(int year, int month) {
    char out[12];
    std::snprintf(out, sizeof out, "%04d-%02d", year, month);
    return out;
}

CalendarDate local_today() {
    const auto today = parse_calendar_date(clock::local_date(clock::now()));
    if (!today) throw std::runtime_error("the local date could not be read");
    return *today;
}

ReportInt128 divide_half_even(ReportInt128 numerator, ReportInt128 denominator) {
    // With a positive denominator, the half test below can compare magnitudes.
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    ReportInt128 quotient = numerator / denominator;
    ReportInt128 remainder = numerator % denominator;
    // Truncation leaves a remainder with the numerator's sign; step away from zero past a half.
    const ReportInt128 twice = (remainder < 0 ? -remainder : remainder) * 2;
    const int direction = numerator < 0 ? -1 : 1;
    // 5/2 stays at 2, while 7/2 goes from 3 to 4. The direction comes from the numerator because a
    // quotient of 0 has no sign: -2/3 truncates to 0 and becomes -1.
    if (twice > denominator || (twice == denominator && quotient % 2 != 0)) quotient += direction;
    return quotient;
}

std::int64_t to_cents(ReportInt128 value) {
    if (value > std::numeric_limits<std::int64_t>::max() ||
        value < std::numeric_limits<std::int64_t>::min()) {
        throw std::overflow_error("A report total is outside the supported range.");
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace quorvanta::insights
