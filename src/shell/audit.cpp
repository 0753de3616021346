#include "shell/audit.hpp"

#include "core/json_text.hpp"

namespace quorvanta {

namespace {

// A missing state and a JSON null are the same thing to a reader of the log: no state.
Value audit_column(const std::optional<nlohmann::json>& state) {
    if (!state || state->is_null()) return nullptr;
    return audit_json(*state);
}

}  // namespace

std::string audit_json(const nlohmann::json& value) { return json_text::canonical_spaced(value); }

/*
** Appends one row to `audit_log` on the caller's connection. `before` and `after` are stored
** as audit JSON, or NULL when absent. Writes inside the caller's transaction (a deferred one
** begins when none is open) and never commits; failures are the caller's DbError.
*/
void record_audit(Db& db, std::string_view entity_type, const AuditEntityId& entity_id,
                  std::string_view action, const std::optional<nlohmann::json>& before,
                  const std::optional<nlohmann::json>& after, std::string_view details) {
    db.execute(R"sql(
        INSERT INTO audit_log (entity_type, entity_id, action, before_json, after_json, details)
        VALUES (:entity_type, :entity_id, :action, :before_json, :after_json, :details))sql",
               {{":entity_type", entity_type},
                {":entity_id", entity_id.text},
                {":action", action},
                {":before_json", audit_column(before)},
                {":after_json", audit_column(after)},
                {":details", details}});
}

std::vector<Row> recent_audit_entries(Db& db, int limit) {
    return db.query("SELECT * FROM audit_log ORDER BY id DESC LIMIT :n", {{":n", limit}});
}

}  // namespace quorvanta
