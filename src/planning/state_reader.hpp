#pragma once
/// The reader of planning-state requests: standard JSON plus the words NaN, Infinity and
/// -Infinity as numbers, so that a browser's non-finite number is refused by name instead of as
/// unreadable text.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quorvanta::planning {

/*
** Reads one JSON text with surrounding JSON white space. Objects keep their members in the
** order received; a repeated member keeps its first place and its last value. Integers that
** fit 64 bits stay integers, others become doubles; NaN, Infinity, -Infinity and numbers too
** large for a double become non-finite doubles. None for anything else: bad syntax, invalid
** UTF-8, unpaired surrogate escapes, raw control characters in strings, nesting deeper than 512.
*/
std::optional<nlohmann::ordered_json> read_state_json(std::string_view text);

/// True when the value holds a non-finite number anywhere.
bool holds_non_finite(const nlohmann::ordered_json& value);

}  // namespace quorvanta::planning
