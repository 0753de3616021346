/*
 * Looks up one settings row by key and reads its text as a number or a JSON object, giving none
 * for whatever does not fit, so that callers choose their own fallback.
 */
#include "planning/planning_values.hpp"

namespace quorvanta::planning {

namespace {

std::optional<std::string> stored_text(Db& db, std::string_view key) {
    return db.scalar("SELECT value_text FROM planning_settings WHERE key = :key", {{":key", key}})
        .opt_text();
}

}  // namespace

std::optional<Decimal> planning_number(Db& db, std::string_view key) {
    const auto text = stored_text(db, key);
    if (!text) return std::nullopt;
    auto number = Decimal::parse(*text);
    if (!number || !number->is_finite()) return std::nullopt;
    return number;
}

std::optional<nlohmann::json> planning_object(Db& db, std::string_view key) {
    const auto text = stored_text(db, key);
    if (!text) return std::nullopt;
    // With exceptions off, a syntax error gives a discarded value instead of a throw, so it must
    // be tested before use.
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) return std::nullopt;
    return parsed;
}

}  // namespace quorvanta::planning
