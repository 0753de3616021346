#pragma once
/// The audit log: its writer (one row per change, inside the caller's transaction) and the
/// newest entries the pages show.

#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta {

/// The changed entity's id; rows keep it as text, whether the caller has a number or a key.
struct AuditEntityId {
    std::string text;

    AuditEntityId(std::string_view id) : text(id) {}
    AuditEntityId(const char* id) : text(id) {}
    AuditEntityId(const std::string& id) : text(id) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) AuditEntityId(T id) : text(std::to_string(id)) {}
};

/// The audit value text: canonical JSON with ", " and ": " separators (sorted keys at every
/// level, ASCII only).
std::string audit_json(const nlohmann::json& value);

/// Appends one audit row (no commit).
void record_audit(Db& db, std::string_view entity_type, const AuditEntityId& entity_id,
                  std::string_view action,
                  const std::optional<nlohmann::json>& before = std::nullopt,
                  const std::optional<nlohmann::json>& after = std::nullopt,
                  std::string_view details = "");

/// The newest `limit` audit rows, newest first (every column). Only reads.
std::vector<Row> recent_audit_entries(Db& db, int limit);

}  // namespace quorvanta
