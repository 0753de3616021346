/*
 * Turns database tables into JSON and compares two such readings to produce journal text.
 * whole_journaled_state takes a snapshot and only reads; whole_state_journal works on two
 * snapshots and needs no database. Rows are matched by the canonical JSON text of their key
 * values, so both snapshots must come from the same schema.
 */
#pragma once
/// The import journal made the plain way, for comparison: every row of every journaled table
/// read before and after, and the journal of their differences by row key.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/json_text.hpp"
#include "ledger/imports/import_undo.hpp"

namespace quorvanta::import_tests {

// Nulls, integers and reals keep their JSON type; whatever remains is read as text.
inline nlohmann::json stored_value(const Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) return v.as_double();
    return v.as_text();
}

/// Every row of every journaled table: {table: {"primary_key": [...], "rows": {key: row}}}.
inline nlohmann::json whole_journaled_state(Db& db) {
    nlohmann::json state = nlohmann::json::object();
    for (const auto t : ledger::JOURNAL_TABLES) {
        const std::string table(t);
        std::vector<std::pair<std::int64_t, std::string>> keyed;
        for (const auto& c : db.query("PRAGMA table_info(\"" + table + "\")")) {
            // SQLite reports pk as 0 for a column outside the key and otherwise as its position in
            // the key, counted from 1.
            if (c.integer("pk") > 0) keyed.emplace_back(c.integer("pk"), c.text("name"));
        }
        std::sort(keyed.begin(), keyed.end());
        nlohmann::json key_columns = nlohmann::json::array();
        for (const auto& [_, name] : keyed) key_columns.push_back(name);
        nlohmann::json rows = nlohmann::json::object();
        for (const auto& r : db.query("SELECT * FROM \"" + table + "\"")) {
            nlohmann::json row = nlohmann::json::object();
            for (std::size_t i = 0; i < r.size(); ++i) row[r.names()[i]] = stored_value(r[i]);
            nlohmann::json key = nlohmann::json::array();
            // An id of 1 gives the key [1]. A table without a primary key would give [] for each
            // row, and the rows would overwrite one another.
            for (const auto& column : key_columns) key.push_back(row[column.get<std::string>()]);
            rows[json_text::canonical(key)] = std::move(row);
        }
        state[table] = {{"primary_key", key_columns}, {"rows", std::move(rows)}};
    }
    return state;
}

/// The journal text of the differences between two whole states.
inline std::string whole_state_journal(const nlohmann::json& before, const nlohmann::json& after) {
    nlohmann::json tables = nlohmann::json::object();
    for (const auto& [table, now] : after.items()) {
        // before is const, and operator[] on a const JSON object does not add a missing key, so
        // each table in after must also exist in before.
        const nlohmann::json& old_rows = before[table]["rows"];
        const nlohmann::json& new_rows = now["rows"];
        nlohmann::json inserted = nlohmann::json::object();
        nlohmann::json deleted = nlohmann::json::object();
        nlohmann::json updated = nlohmann::json::object();
        for (const auto& [key, row] : new_rows.items()) {
            const auto old = old_rows.find(key);
            if (old == old_rows.end()) {
                inserted[key] = row;
            } else if (*old != row) {
                // Both full rows are kept, even if a single column changed.
                updated[key] = {{"before", *old}, {"after", row}};
            }
        }
        // The first loop walks only the new rows, so deleted ones need this second pass.
        for (const auto& [key, row] : old_rows.items()) {
            if (!new_rows.contains(key)) deleted[key] = row;
        }
        // Unchanged tables are left out, so two equal states give an empty tables object.
        if (inserted.empty() && deleted.empty() && updated.empty()) continue;
        tables[table] = {{"primary_key", now["primary_key"]},
                         {"inserted", inserted},
                         {"deleted", deleted},
                         {"updated", updated}};
    }
    return json_text::canonical(nlohmann::json{{"version", 1}, {"tables", tables}});
}

}  // namespace quorvanta::import_tests
