#pragma once
/// The one source of "now" and "today". Tests pin it; nothing else reads the system clock.

#include <chrono>
#include <optional>
#include <string>

namespace quorvanta::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
/// Pins the clock for tests (process-wide); std::nullopt returns it to the system clock.
void pin(std::optional<TimePoint> at);

/// ISO 8601 in UTC with "+00:00"; six decimals of seconds when the time has a fraction.
std::string iso_utc(TimePoint at);
/// "YYYY-MM-DD HH:MM:SS" in UTC, the database's timestamp text.
std::string sql_timestamp(TimePoint at);
/// Today's date "YYYY-MM-DD" in the local time zone.
std::string local_date(TimePoint at);
/// Today's date "YYYY-MM-DD" in UTC.
std::string utc_date(TimePoint at);
/// Parses "YYYY-MM-DDTHH:MM:SS[.ffffff][+00:00|Z]" (also with a blank for T) as UTC.
std::optional<TimePoint> parse_iso(const std::string& text);

}  // namespace quorvanta::clock
