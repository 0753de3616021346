#pragma once
/// The rows of the journaled tables as the journal writes them: each value in canonical JSON,
/// read from result rows or straight from a statement.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/row_json.hpp"

namespace quorvanta::ledger::undo_detail {

/// An identifier quoted for SQL (names come from the fixed table list or the schema itself).
std::string sql_name(std::string_view name);

/// A journaled table as the database describes it.
struct TableShape {
    std::vector<std::string> columns;
    std::vector<std::string> types;        ///< each column's declared type, lowercased
    std::vector<std::string> primary_key;  ///< in key order
    bool rowid_key = false;                ///< one INTEGER key column: the row id itself
};

/// The table's columns and key from the database's description (empty when it has none).
TableShape table_shape(Db& db, std::string_view table);

using quorvanta::row_json;
using quorvanta::value_json;
Value json_value(const nlohmann::json& j);

/// The canonical text of one stored value, as the journal writes it.
void append_value_text(std::string& out, const Value& v);
/// The same for a column of the statement's current row.
void append_column_text(std::string& out, sqlite3_stmt* statement, int column);
/// The statement's current row as `row_json` gives a row.
nlohmann::json statement_row_json(sqlite3_stmt* statement);
/// The row key: the compact JSON list of the key values ([12], ["ally","Checking"]).
std::string key_text(const std::vector<Value>& values);

/*
** Writes rows of one query result in the journal's form: an object of every column with the
** names sorted, exactly as the canonical JSON writer would write `row_json(row)`.
*/
class RowWriter {
public:
    explicit RowWriter(const std::vector<std::string>& names);
    void append(std::string& out, const Row& row) const;
    /// The current row of a statement whose columns are `names`.
    void append(std::string& out, sqlite3_stmt* statement) const;
    /// True when `text` is exactly what append would write for the statement's current row
    /// (compared piece by piece, without writing it).
    bool writes(sqlite3_stmt* statement, std::string_view text) const;
    std::string text(const Row& row) const;

private:
    std::vector<std::size_t> order_;     ///< result positions in name order
    std::vector<std::string> prefixes_;  ///< `"name":`, with the separating comma
};

}  // namespace quorvanta::ledger::undo_detail
