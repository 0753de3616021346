#pragma once
/// Reading JSON that came from outside: only valid UTF-8, and never nested deeper than a limit,
/// so that what is read later by recursion cannot exhaust the stack.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quorvanta::json_read {

/// The text as JSON, or nothing when it is not valid UTF-8, not JSON, or holds more than
/// `max_depth` arrays and objects one inside another (a lone array is one).
std::optional<nlohmann::json> parse_bounded(std::string_view text, int max_depth);

}  // namespace quorvanta::json_read
