#pragma once
/// Planning values as the profile stores them in `planning_settings`: plain numbers under their
/// own key, and saved planning objects in JSON. Everything here only reads.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/db.hpp"
#include "core/money.hpp"

namespace quorvanta::planning {

/// The stored text under `key` read as a finite decimal number; none when it is missing or is
/// no number.
std::optional<Decimal> planning_number(Db& db, std::string_view key);

/// The stored JSON object under `key` when it has at least one member; none otherwise (missing,
/// unreadable, empty, or not an object).
std::optional<nlohmann::json> planning_object(Db& db, std::string_view key);

}  // namespace quorvanta::planning
