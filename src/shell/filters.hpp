#pragma once
/// The formatting filters every page uses, as plain functions over the values of a view.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/money.hpp"

namespace quorvanta::filters {

/// Cents as "-$1,234.56"; none counts as 0 ("$0.00").
std::string money(std::optional<std::int64_t> cents);
/// As above for a sum, exact beyond 64 bits.
std::string money(Int128 cents);

/// Cents as the value of an amount input ("-1234.56"); none gives "".
std::string cents_input(std::optional<std::int64_t> cents);

/// Millicents as dollars: four decimals below one dollar, else two, halves away from zero,
/// the sign after the dollar sign ("$-0.1235", "$1,234.50"); none counts as 0.
std::string unit_price(std::optional<std::int64_t> millicents);

/// "2026-03" as "March 2026"; anything else comes back unchanged.
std::string month_name(std::string_view value);

/// ISO 8601 text as "Mar 5, 2026 · 9:07 PM"; a time with an offset is shown in local time,
/// one without as it stands; unparsable text comes back unchanged.
std::string human_datetime(std::string_view value);

/// Like human_datetime, but a time without an offset is UTC (the database's timestamps).
std::string utc_datetime(std::string_view value);

/// The moment ISO 8601 text names, read as human_datetime reads it: with an offset as written,
/// without one as local time; none when the text does not parse.
std::optional<std::chrono::system_clock::time_point> iso_moment(std::string_view value);

/// Bytes as "1023 B", "1.5 KB", "1.0 MB" ... at most GB; none counts as 0.
std::string file_size(std::optional<std::int64_t> bytes);

/// One evidence value of the quality inbox: money for a number under a "_cents" key, "—" for
/// null or empty text, else the value as text.
std::string quality_evidence_value(const nlohmann::json& value, std::string_view key);

/// JSON for a script island: <, >, &, U+2028 and U+2029 escaped so the text can neither end the
/// script element nor break a script parser.
std::string json_island(const nlohmann::json& value);

}  // namespace quorvanta::filters
