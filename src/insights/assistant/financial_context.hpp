#pragma once
/*
** The assistant's snapshot of the household's finances: one bounded, read-only JSON document in
** which every record carries a stable evidence identifier (`source`). An AI tool never sees the
** database; it sees this, and an answer may cite only identifiers that appear in it.
*/

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::insights {

/// Recent transactions a snapshot holds unless the caller asks for another number (1 to 1000).
inline constexpr std::int64_t DEFAULT_RECENT_TRANSACTIONS = 500;
inline constexpr std::int64_t MAX_RECENT_TRANSACTIONS = 1000;

/// A legacy flat planning value's key and the unit its number is in.
struct PlanningInputUnit {
    std::string_view key;
    std::string_view unit;
};

/// The legacy planning inputs a snapshot takes over, by key.
inline constexpr std::array<PlanningInputUnit, 10> PLANNING_INPUT_UNITS = {{
    {"annual_retirement_contribution", "USD per year"},
    {"current_age", "years"},
    {"include_social_security", "boolean integer"},
    {"mortgage_escrow", "USD per month"},
    {"mortgage_original_balance", "USD"},
    {"mortgage_origination_date", "date"},
    {"mortgage_payment", "USD per month, including escrow but excluding extra principal"},
    {"mortgage_rate", "annual percent"},
    {"retirement_age", "years"},
    {"social_security_monthly_fra", "USD per month"},
}};

/*
** The snapshot: its 23 members in their fixed order, every list capped, notes cut to 500
** characters, soft duplicates left out of every transaction figure. `recent_transaction_limit`
** is clamped to 1 to 1000. Only reads.
*/
nlohmann::ordered_json build_financial_context(
    Db& db, std::int64_t recent_transaction_limit = DEFAULT_RECENT_TRANSACTIONS);

/// Every text that stands in a member named `source` of an object, at any depth.
std::set<std::string> _context_sources(const nlohmann::ordered_json& value);

/// A stored planning value as JSON, or its first 2000 characters as text when it is not JSON.
nlohmann::ordered_json _decode_planning_value(std::string_view text);

/*
** A copy of `value` bounded for the snapshot: at depth 4 and deeper "[nested value omitted]";
** objects keep 100 members (keys cut to 100 characters), lists 100 entries, texts 500
** characters.
*/
nlohmann::ordered_json _bounded_planning_value(const nlohmann::ordered_json& value, int depth = 0);

}  // namespace quorvanta::insights
