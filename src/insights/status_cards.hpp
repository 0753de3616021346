#pragma once
/// The plain records of the overview's health cards, the setup-readiness cards and the
/// profile-completeness cards, and the small wording rules their texts share.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/money.hpp"

namespace quorvanta::insights {

/// One health card of the overview: `state` is "attention", "ok" or "neutral".
struct HealthCard {
    std::string key{};
    std::string label{};
    std::string value{};
    std::string detail{};
    std::string state{};
    std::int64_t attention_count = 0;
    std::string href{};

    nlohmann::json to_json() const;
};

/// One readiness card: `state` is "ready", "attention", "action" or "optional"; `endpoint` and
/// `action` are empty when the card links nowhere.
struct ReadinessCard {
    std::string key{};
    std::string label{};
    std::string value{};
    std::string detail{};
    std::string state{};
    bool required = false;
    std::string endpoint{};
    std::string action{};

    nlohmann::json to_json() const;
};

/// One completeness card: `basis` is "Verified", "Assumption", "Missing", "Attention", "Optional"
/// or "Not applicable"; `state` is "ready", "assumption", "action", "attention" or "optional".
struct CompletenessCard {
    std::string key{};
    std::string label{};
    std::string basis{};
    std::string state{};
    std::string detail{};
    std::string impact{};
    std::string href{};
    std::string action{};

    nlohmann::json to_json() const;
};

/// The count and the noun, with "s" added unless the count is exactly 1 ("3 receipts").
std::string counted(std::int64_t count, std::string_view noun);

/// A whole number with commas between groups of three digits ("12,345").
std::string thousands(std::int64_t value);

/// Cents as whole dollars with commas, rounded to the nearest dollar with ties to even and
/// without the dollar sign ("1,234"; a negative amount keeps its minus sign).
std::string whole_dollars(std::int64_t cents);

/// An exact decimal number of dollars written the same way ("1,234" for 1234.5).
std::string whole_dollars(const Decimal& dollars);

/*
** Display text of a stored time: "Mar 5, 2026 · 3:07 PM". A time with an offset is shown in
** local time; one without is taken as UTC when `assume_utc` is set and otherwise shown as it
** stands. Text that does not parse comes back unchanged.
*/
std::string _display_timestamp(std::string_view value, bool assume_utc = false);

}  // namespace quorvanta::insights
