#pragma once
/*
** The audit entries of given entities, found through the entity index, and the two ways a
** deletion that removes evidence prunes them: deleting an entity's entries and rewriting one
** entry's values. Nothing here commits.
*/

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta {

/// The entries of `entity_type` for any of `entity_ids`, in id order. Reads only.
std::vector<Row> audit_entries_for(Db& db, std::string_view entity_type,
                                   const std::vector<std::string>& entity_ids);

/// Deletes the entries of one entity; with `action`, only the entries of that action.
void delete_audit_entries(Db& db, std::string_view entity_type, std::string_view entity_id,
                          std::optional<std::string_view> action = std::nullopt);

/// Replaces one entry's stored values (audit JSON text or NULL) and details.
void rewrite_audit_entry(Db& db, std::int64_t audit_id, const Value& before_json,
                         const Value& after_json, std::string_view details);

}  // namespace quorvanta
