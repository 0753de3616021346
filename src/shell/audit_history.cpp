/*
 * Reads, deletes and rewrites audit_log rows with one SQL statement per call. Reading and deleting
 * go by entity, rewriting by the row's own id, which the rows from audit_entries_for carry.
 */
#include "shell/audit_history.hpp"

#include <nlohmann/json.hpp>

namespace quorvanta {

std::vector<Row> audit_entries_for(Db& db, std::string_view entity_type,
                                   const std::vector<std::string>& entity_ids) {
    if (entity_ids.empty()) return {};
    // The ids travel as one JSON array in a single parameter: 7 and 12 become ["7","12"], which
    // json_each unpacks. A repeated id does not repeat rows.
    return db.query(R"sql(
        SELECT * FROM audit_log
        WHERE entity_type = :type AND entity_id IN (SELECT value FROM json_each(:ids))
        ORDER BY id)sql",
                    {{":type", entity_type}, {":ids", nlohmann::json(entity_ids).dump()}});
}

void delete_audit_entries(Db& db, std::string_view entity_type, std::string_view entity_id,
                          std::optional<std::string_view> action) {
    // Without an action the parameter is NULL, so the first half of the test holds for every row
    // of the entity.
    db.execute(R"sql(
        DELETE FROM audit_log
        WHERE entity_type = :type AND entity_id = :id AND (:action IS NULL OR action = :action))sql",
               {{":type", entity_type}, {":id", entity_id}, {":action", action}});
}

void rewrite_audit_entry(Db& db, std::int64_t audit_id, const Value& before_json,
                         const Value& after_json, std::string_view details) {
    db.execute(R"sql(
        UPDATE audit_log SET before_json = :before, after_json = :after, details = :details
        WHERE id = :id)sql",
               {{":before", before_json},
                {":after", after_json},
                {":details", details},
                {":id", audit_id}});
}

}  // namespace quorvanta
