#include "ledger/imports/import_undo.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/row_json.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;

constexpr std::size_t CHUNK = 500;
constexpr std::string_view CREATED_CHANGED =
    "A row created by this import was changed or removed later.";
constexpr std::string_view UPDATED_CHANGED = "A row changed by this import was edited again later.";
constexpr std::string_view DELETED_RECREATED = "A row removed by this import was recreated later.";
constexpr std::string_view LATER_DATA =
    "This import is now used by later data and cannot be undone safely.";

// Identifiers in SQL come from the fixed table list or from the database's own schema, and are
// quoted all the same.
std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

bool is_journal_table(std::string_view name) {
    return std::find(JOURNAL_TABLES.begin(), JOURNAL_TABLES.end(), name) != JOURNAL_TABLES.end();
}

Value json_value(const json& j) {
    if (j.is_null()) return nullptr;
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) return j.get<double>();
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_string()) return j.get<std::string>();
    return j.dump();
}

std::string row_key(const json& row, const std::vector<std::string>& key_columns) {
    json key = json::array();
    for (const auto& column : key_columns) key.push_back(row.value(column, json()));
    return json_text::canonical(key);
}

struct TableShape {
    std::vector<std::string> columns;
    std::vector<std::string> primary_key;
};

TableShape table_shape(Db& db, std::string_view table) {
    TableShape shape;
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    for (const auto& r : db.query("PRAGMA table_info(" + sql_name(table) + ")")) {
        shape.columns.push_back(r.text("name"));
        if (r.integer("pk") > 0) keyed.emplace_back(r.integer("pk"), r.text("name"));
    }
    std::sort(keyed.begin(), keyed.end());
    for (auto& [_, name] : keyed) shape.primary_key.push_back(name);
    return shape;
}

TableShape checked_shape(Db& db, std::string_view table) {
    TableShape shape = table_shape(db, table);
    if (shape.columns.empty()) {
        throw ImportUndoError("Import undo cannot inspect " + std::string(table) + ".");
    }
    if (shape.primary_key.empty()) {
        throw ImportUndoError("Import undo requires a primary key on " + std::string(table) + ".");
    }
    return shape;
}

std::string where_key(const std::vector<std::string>& key_columns, Params& params,
                      const json& row) {
    std::string where;
    for (std::size_t i = 0; i < key_columns.size(); ++i) {
        if (!where.empty()) where += " AND ";
        const std::string name = ":k" + std::to_string(i);
        where += sql_name(key_columns[i]) + " = " + name;
        params.emplace_back(name, json_value(row.value(key_columns[i], json())));
    }
    return where;
}

std::optional<json> current_row(Db& db, std::string_view table,
                                const std::vector<std::string>& key_columns, const json& row) {
    Params params;
    const std::string where = where_key(key_columns, params, row);
    const auto found = db.query_one("SELECT * FROM " + sql_name(table) + " WHERE " + where, params);
    if (!found) return std::nullopt;
    return row_json(*found);
}

std::vector<std::string> key_columns_of(const json& entry) {
    std::vector<std::string> out;
    for (const auto& c : entry.at("primary_key")) out.push_back(c.get<std::string>());
    return out;
}

struct LoadedJournal {
    std::string status;
    json journal;
};

LoadedJournal load_journal(Db& db, std::int64_t batch_id) {
    const auto row = db.query_one(
        "SELECT journal_json, status FROM import_batch_undo WHERE batch_id = :id",
        {{":id", batch_id}});
    if (!row) throw ImportUndoError("That import does not have a rollback journal.");
    json parsed = json::parse(row->text("journal_json"), nullptr, false);
    if (parsed.is_discarded()) throw ImportUndoError("That import rollback journal is damaged.");
    LoadedJournal loaded{row->text("status"), parsed};
    if (loaded.status == "undone") return loaded;
    if (!parsed.is_object() || !parsed.contains("version") || parsed["version"] != 1) {
        throw ImportUndoError("That import rollback journal version is unsupported.");
    }
    const auto tables = parsed.find("tables");
    if (tables == parsed.end() || !tables->is_object()) {
        throw ImportUndoError("That import rollback journal is invalid.");
    }
    for (const auto& [name, entry] : tables->items()) {
        bool ok = is_journal_table(name) && entry.is_object() && entry.contains("primary_key") &&
                  entry["primary_key"].is_array() && !entry["primary_key"].empty();
        for (const char* part : {"inserted", "deleted", "updated"}) {
            ok = ok && entry.contains(part) && entry[part].is_object();
        }
        if (ok) {
            for (const auto& c : entry["primary_key"]) ok = ok && c.is_string();
            for (const auto& [_, u] : entry["updated"].items()) {
                ok = ok && u.is_object() && u.contains("before") && u.contains("after");
            }
        }
        if (!ok) throw ImportUndoError("That import rollback journal is invalid.");
    }
    return loaded;
}

json state(bool eligible, std::string_view status, std::string_view reason, int inserted,
           int updated, int deleted) {
    return {{"eligible", eligible}, {"status", status}, {"reason", reason},
            {"inserted", inserted}, {"updated", updated}, {"deleted", deleted}};
}

json undone_state() {
    return {{"eligible", false}, {"status", "undone"}, {"reason", "Already undone."}};
}

// A row of later data that refers to a row the import made or changed blocks the undo.
std::optional<std::string> reference_failure(Db& db, const json& tables) {
    std::vector<std::string> all_tables;
    for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' "
                                  "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        all_tables.push_back(r.text("name"));
    }
    for (const auto& [parent, entry] : tables.items()) {
        std::vector<json> rows;
        for (const auto& [_, r] : entry["inserted"].items()) rows.push_back(r);
        for (const auto& [_, u] : entry["updated"].items()) rows.push_back(u["after"]);
        if (rows.empty()) continue;
        const auto parent_key = key_columns_of(entry);
        for (const auto& child : all_tables) {
            for (const auto& fk : db.query("PRAGMA foreign_key_list(" + sql_name(child) + ")")) {
                if (fk.text("table") != parent) continue;
                const std::string to = fk["to"].is_null() ? "" : fk.text("to");
                if (parent_key.size() != 1 || (!to.empty() && to != parent_key[0])) {
                    return "Undo cannot safely model a composite dependency from " + child + ".";
                }
                std::vector<json> values;
                for (const auto& r : rows) {
                    const json v = r.value(parent_key[0], json());
                    if (!v.is_null() && std::find(values.begin(), values.end(), v) == values.end())
                        values.push_back(v);
                }
                const TableShape child_shape = table_shape(db, child);
                const json* child_entry = tables.contains(child) ? &tables[child] : nullptr;
                for (std::size_t at = 0; at < values.size(); at += CHUNK) {
                    Params params;
                    std::string list;
                    for (std::size_t i = at; i < std::min(values.size(), at + CHUNK); ++i) {
                        if (!list.empty()) list += ", ";
                        const std::string name = ":v" + std::to_string(i - at);
                        list += name;
                        params.emplace_back(name, json_value(values[i]));
                    }
                    const auto found = db.query("SELECT * FROM " + sql_name(child) + " WHERE " +
                                                    sql_name(fk.text("from")) + " IN (" + list + ")",
                                                params);
                    for (const auto& r : found) {
                        if (child_entry == nullptr || child_shape.primary_key.empty()) {
                            return std::string(LATER_DATA);
                        }
                        const std::string key = row_key(row_json(r), child_shape.primary_key);
                        if (!(*child_entry)["inserted"].contains(key) &&
                            !(*child_entry)["updated"].contains(key)) {
                            return std::string(LATER_DATA);
                        }
                    }
                }
            }
        }
    }
    return std::nullopt;
}

std::vector<json> journal_transaction_rows(const json& tables) {
    std::vector<json> rows;
    if (!tables.contains("transactions")) return rows;
    const json& entry = tables["transactions"];
    for (const auto& [_, r] : entry["inserted"].items()) rows.push_back(r);
    for (const auto& [_, r] : entry["deleted"].items()) rows.push_back(r);
    for (const auto& [_, u] : entry["updated"].items()) {
        rows.push_back(u["before"]);
        rows.push_back(u["after"]);
    }
    return rows;
}

std::string text_of(const json& row, const char* column) {
    const auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::optional<std::string> closed_month_failure(Db& db, const json& tables) {
    std::set<std::string> months;
    for (const auto& r : journal_transaction_rows(tables)) {
        const std::string date = text_of(r, "posted_date");
        if (date.size() >= 7) months.insert(date.substr(0, 7));
    }
    if (tables.contains("month_reconciliations")) {
        const json& entry = tables["month_reconciliations"];
        for (const auto& [_, r] : entry["inserted"].items()) months.erase(text_of(r, "month"));
        for (const auto& [_, u] : entry["updated"].items()) {
            months.erase(text_of(u["before"], "month"));
            months.erase(text_of(u["after"], "month"));
        }
    }
    for (const auto& month : months) {
        if (!db.scalar("SELECT 1 FROM month_reconciliations WHERE month = :m", {{":m", month}})
                 .is_null()) {
            return "Month " + month + " was closed after this import and must be reopened before "
                   "undo.";
        }
    }
    return std::nullopt;
}

std::optional<std::string> statement_failure(Db& db, const json& tables) {
    std::map<std::int64_t, std::set<std::string>> dates;
    for (const auto& r : journal_transaction_rows(tables)) {
        const std::string date = text_of(r, "posted_date");
        const auto account = r.find("account_id");
        if (date.size() != 10 || account == r.end() || !account->is_number_integer()) continue;
        dates[account->get<std::int64_t>()].insert(date);
    }
    std::vector<std::int64_t> accounts;
    for (const auto& [id, _] : dates) accounts.push_back(id);
    for (std::size_t at = 0; at < accounts.size(); at += CHUNK) {
        Params params;
        std::string list;
        for (std::size_t i = at; i < std::min(accounts.size(), at + CHUNK); ++i) {
            if (!list.empty()) list += ", ";
            const std::string name = ":a" + std::to_string(i - at);
            list += name;
            params.emplace_back(name, accounts[i]);
        }
        for (const auto& s : db.query("SELECT account_id, period_start, period_end FROM "
                                      "account_statement_reconciliations WHERE status IN "
                                      "('reconciled', 'waived') AND account_id IN (" +
                                          list + ")",
                                      params)) {
            const auto& covered = dates[s.integer("account_id")];
            const auto first = covered.lower_bound(s.text("period_start"));
            if (first != covered.end() && *first <= s.text("period_end")) {
                return "A later statement reconciliation covers this import and must be reopened "
                       "before undo.";
            }
        }
    }
    return std::nullopt;
}

json inspect_loaded(Db& db, const LoadedJournal& loaded) {
    if (loaded.status == "undone") return undone_state();
    const json& tables = loaded.journal["tables"];
    int inserted = 0;
    int updated = 0;
    int deleted = 0;
    for (const auto& [table, entry] : tables.items()) {
        const auto keys = key_columns_of(entry);
        for (const auto& [_, r] : entry["inserted"].items()) {
            ++inserted;
            const auto now = current_row(db, table, keys, r);
            if (!now || *now != r) {
                return state(false, "blocked", CREATED_CHANGED, inserted, updated, deleted);
            }
        }
        for (const auto& [_, u] : entry["updated"].items()) {
            ++updated;
            const auto now = current_row(db, table, keys, u["after"]);
            if (!now || *now != u["after"]) {
                return state(false, "blocked", UPDATED_CHANGED, inserted, updated, deleted);
            }
        }
        for (const auto& [_, r] : entry["deleted"].items()) {
            ++deleted;
            if (current_row(db, table, keys, r)) {
                return state(false, "blocked", DELETED_RECREATED, inserted, updated, deleted);
            }
        }
    }
    for (const auto& check : {reference_failure, closed_month_failure, statement_failure}) {
        if (const auto failure = check(db, tables)) {
            return state(false, "blocked", *failure, inserted, updated, deleted);
        }
    }
    return state(true, "ready", "", inserted, updated, deleted);
}

// Writes back only columns the live table still has; the journal never names a column into SQL.
std::vector<std::string> live_columns(Db& db, std::string_view table, const json& row) {
    std::vector<std::string> out;
    for (const auto& column : db.table_columns(table)) {
        if (row.contains(column)) out.push_back(column);
    }
    return out;
}

void apply_undo(Db& db, const json& tables) {
    for (auto t = JOURNAL_TABLES.rbegin(); t != JOURNAL_TABLES.rend(); ++t) {
        const std::string table(*t);
        if (!tables.contains(table)) continue;
        const auto keys = key_columns_of(tables[table]);
        for (const auto& [_, r] : tables[table]["inserted"].items()) {
            Params params;
            const std::string where = where_key(keys, params, r);
            db.execute("DELETE FROM " + sql_name(table) + " WHERE " + where, params);
        }
    }
    for (const auto t : JOURNAL_TABLES) {
        const std::string table(t);
        if (!tables.contains(table)) continue;
        for (const auto& [_, r] : tables[table]["deleted"].items()) {
            std::string names;
            std::string values;
            Params params;
            int i = 0;
            for (const auto& column : live_columns(db, table, r)) {
                if (!names.empty()) {
                    names += ", ";
                    values += ", ";
                }
                const std::string name = ":c" + std::to_string(i++);
                names += sql_name(column);
                values += name;
                params.emplace_back(name, json_value(r[column]));
            }
            db.execute("INSERT INTO " + sql_name(table) + " (" + names + ") VALUES (" + values + ")",
                       params);
        }
    }
    for (auto t = JOURNAL_TABLES.rbegin(); t != JOURNAL_TABLES.rend(); ++t) {
        const std::string table(*t);
        if (!tables.contains(table)) continue;
        const auto keys = key_columns_of(tables[table]);
        for (const auto& [_, u] : tables[table]["updated"].items()) {
            const json& before = u["before"];
            Params params;
            const std::string where = where_key(keys, params, before);
            std::string sets;
            int i = 0;
            for (const auto& column : live_columns(db, table, before)) {
                if (std::find(keys.begin(), keys.end(), column) != keys.end()) continue;
                if (!sets.empty()) sets += ", ";
                const std::string name = ":c" + std::to_string(i++);
                sets += sql_name(column) + " = " + name;
                params.emplace_back(name, json_value(before[column]));
            }
            if (sets.empty()) continue;
            db.execute("UPDATE " + sql_name(table) + " SET " + sets + " WHERE " + where, params);
        }
    }
}

}  // namespace

json capture_import_state(Db& db) {
    json captured = json::object();
    for (const auto t : JOURNAL_TABLES) {
        const std::string table(t);
        const TableShape shape = checked_shape(db, table);
        std::string order;
        for (const auto& c : shape.primary_key) order += (order.empty() ? "" : ", ") + sql_name(c);
        json rows = json::object();
        for (const auto& r : db.query("SELECT * FROM " + sql_name(table) + " ORDER BY " + order)) {
            json row = row_json(r);
            const std::string key = row_key(row, shape.primary_key);
            rows[key] = std::move(row);
        }
        captured[table] = {{"primary_key", shape.primary_key}, {"rows", std::move(rows)}};
    }
    return captured;
}

json save_import_journal(Db& db, std::int64_t batch_id, const json& before) {
    const json after = capture_import_state(db);
    json tables = json::object();
    for (const auto t : JOURNAL_TABLES) {
        const std::string table(t);
        const json& new_rows = after[table]["rows"];
        const json empty = json::object();
        const json& old_rows =
            before.contains(table) ? before[table].value("rows", empty) : empty;
        json inserted = json::object();
        json deleted = json::object();
        json updated = json::object();
        for (const auto& [key, row] : new_rows.items()) {
            const auto old = old_rows.find(key);
            if (old == old_rows.end()) {
                inserted[key] = row;
            } else if (*old != row) {
                updated[key] = {{"before", *old}, {"after", row}};
            }
        }
        for (const auto& [key, row] : old_rows.items()) {
            if (!new_rows.contains(key)) deleted[key] = row;
        }
        if (inserted.empty() && deleted.empty() && updated.empty()) continue;
        tables[table] = {{"primary_key", after[table]["primary_key"]},
                         {"inserted", std::move(inserted)},
                         {"deleted", std::move(deleted)},
                         {"updated", std::move(updated)}};
    }
    json journal = {{"version", 1}, {"tables", std::move(tables)}};
    db.execute("INSERT INTO import_batch_undo (batch_id, journal_json, status) "
               "VALUES (:id, :journal, 'ready')",
               {{":id", batch_id}, {":journal", json_text::canonical(journal)}});
    return journal;
}

json inspect_import_undo(Db& db, std::int64_t batch_id) {
    return inspect_loaded(db, load_journal(db, batch_id));
}

json undo_import_batch(Db& db, std::int64_t batch_id) {
    if (!db.in_transaction()) db.begin_immediate();
    try {
        const LoadedJournal loaded = load_journal(db, batch_id);
        const json inspection = inspect_loaded(db, loaded);
        if (inspection["status"] == "undone") {
            db.rollback();
            return inspection;
        }
        if (!inspection["eligible"].get<bool>()) {
            throw ImportUndoError(inspection["reason"].get<std::string>());
        }
        db.execute("PRAGMA defer_foreign_keys = ON");
        const json& tables = loaded.journal["tables"];
        apply_undo(db, tables);
        const json summary = {
            {"version", 1},
            {"status", "undone"},
            {"journal_sha256", crypto::sha256_hex(json_text::canonical(loaded.journal))},
            {"counts",
             {{"inserted", inspection["inserted"]},
              {"updated", inspection["updated"]},
              {"deleted", inspection["deleted"]}}}};
        db.execute("UPDATE import_batch_undo SET journal_json = :summary, status = 'undone', "
                   "undone_at = :now WHERE batch_id = :id AND status = 'ready'",
                   {{":summary", json_text::canonical(summary)},
                    {":now", clock::sql_timestamp(clock::now())},
                    {":id", batch_id}});
        record_audit(db, "import_batch", batch_id, "undone", std::nullopt, inspection);
        db.commit();
    } catch (...) {
        if (db.in_transaction()) db.rollback();
        throw;
    }
    return undone_state();
}

}  // namespace quorvanta::ledger
