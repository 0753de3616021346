/*
 * Turns stored SQLite values and rows into the canonical JSON text of the journal, and checks such
 * text against a live row without writing that row out. Values arrive either in a query result or
 * straight from the columns of a statement, and both routes have to yield the same bytes. Nulls,
 * whole numbers and plain text are written directly as a shortcut; the rest goes through
 * `json_text::canonical`. `RowWriter` sorts the column names once, in its constructor, then reuses
 * that order and the ready-made key prefixes for each row.
 */
#include "ledger/imports/import_undo_rows.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger::undo_detail {

using nlohmann::json;

namespace {

// Text the canonical writer would write as it stands: printable ASCII but quote and backslash.
bool is_plain_text(std::string_view s) {
    // Empty text passes, and a single byte above 0x7e is enough to fail. A false answer only costs
    // time, because callers then use the full JSON writer, while a wrong true would put unescaped
    // bytes into the journal.
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

std::string sql_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

TableShape table_shape(Db& db, std::string_view table) {
    TableShape shape;
    std::vector<std::pair<std::int64_t, std::string>> keyed;
    std::string key_type;
    for (const auto& r : db.query("PRAGMA table_info(" + sql_name(table) + ")")) {
        shape.columns.push_back(r.text("name"));
        shape.types.push_back(text::ascii_lower(r.text("type")));
        // SQLite gives `pk` as 0 for a column outside the key, and otherwise as its position in
        // the key, counted from 1.
        if (r.integer("pk") > 0) {
            keyed.emplace_back(r.integer("pk"), r.text("name"));
            key_type = shape.types.back();
        }
    }
    // Columns arrive in table order, so the pairs are sorted by key position: columns a, b with
    // PRIMARY KEY (b, a) give (2, a), (1, b), which become b, a.
    std::sort(keyed.begin(), keyed.end());
    for (auto& [_, name] : keyed) shape.primary_key.push_back(name);
    // `key_type` is the type of the last key column seen, so it counts only when there is just
    // one. It must be exactly "integer", since SQLite does not make a key declared INT an alias of
    // the row id.
    shape.rowid_key = shape.primary_key.size() == 1 && key_type == "integer";
    return shape;
}

Value json_value(const json& j) {
    if (j.is_null()) return nullptr;
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) return j.get<double>();
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_string()) return j.get<std::string>();
    // Arrays and objects become their compact JSON text.
    return j.dump();
}

void append_value_text(std::string& out, const Value& v) {
    if (v.is_null()) {
        out += "null";
    } else if (v.is_int()) {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters. `to_chars` writes
        // no terminator, so `r.ptr` marks the end.
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, v.as_int());
        out.append(digits, r.ptr);
    } else if (v.is_text() && is_plain_text(std::get<std::string>(v.storage()))) {
        out += '"';
        out += std::get<std::string>(v.storage());
        out += '"';
    } else {
        out += json_text::canonical(value_json(v));
    }
}

// Mirrors `append_value_text` for a live statement. A change to either form has to be made in
// both, and in the shortcuts of `RowWriter::writes`, or one stored value would have two texts.
void append_column_text(std::string& out, sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_NULL:
            out += "null";
            return;
        case SQLITE_INTEGER: {
            char digits[24];
            const auto r = std::to_chars(digits, digits + sizeof digits,
                                         sqlite3_column_int64(statement, column));
            out.append(digits, r.ptr);
            return;
        }
        case SQLITE_FLOAT:
            out += json_text::canonical(json(sqlite3_column_double(statement, column)));
            return;
        default: {
            // Text, and blobs, which rows give as their bytes.
            const bool text = sqlite3_column_type(statement, column) == SQLITE_TEXT;
            // The pointer is fetched before `sqlite3_column_bytes` is called, so that the length
            // belongs to the form that was fetched.
            const auto* data =
                text ? reinterpret_cast<const char*>(sqlite3_column_text(statement, column))
                     : static_cast<const char*>(sqlite3_column_blob(statement, column));
            // SQLite returns a null pointer for a zero-length blob, which is therefore written as
            // "" and not as null.
            const std::string_view bytes(
                data == nullptr ? "" : data,
                static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
            if (is_plain_text(bytes)) {
                out += '"';
                out += bytes;
                out += '"';
            } else {
                out += json_text::canonical(json(std::string(bytes)));
            }
        }
    }
}

json statement_row_json(sqlite3_stmt* statement) {
    json out = json::object();
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // Two result columns of the same name share one member, and the later one wins.
        json& value = out[sqlite3_column_name(statement, i)];
        switch (sqlite3_column_type(statement, i)) {
            case SQLITE_NULL:
                value = nullptr;
                break;
            case SQLITE_INTEGER:
                value = static_cast<std::int64_t>(sqlite3_column_int64(statement, i));
                break;
            case SQLITE_FLOAT:
                value = sqlite3_column_double(statement, i);
                break;
            default: {
                const bool text = sqlite3_column_type(statement, i) == SQLITE_TEXT;
                const auto* data =
                    text ? reinterpret_cast<const char*>(sqlite3_column_text(statement, i))
                         : static_cast<const char*>(sqlite3_column_blob(statement, i));
                value = std::string(data == nullptr ? "" : data,
                                    static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
            }
        }
    }
    return out;
}

// Values are written in the order given, so callers must keep to one order: [1,2] and [2,1] are
// different keys. No values give [].
std::string key_text(const std::vector<Value>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        append_value_text(out, values[i]);
    }
    return out + "]";
}

RowWriter::RowWriter(const std::vector<std::string>& names) : order_(names.size()) {
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    // For the names id, amount the order becomes 1, 0 and the prefixes become "amount": and ,"id":
    // with the comma already in place.
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    for (std::size_t i = 0; i < order_.size(); ++i) {
        std::string prefix = i == 0 ? "" : ",";
        prefix += json_text::canonical(json(names[order_[i]]));
        prefix += ':';
        prefixes_.push_back(std::move(prefix));
    }
}

// Values are picked by position, so `row` must have its columns in the order of the names given to
// the constructor.
void RowWriter::append(std::string& out, const Row& row) const {
    out += '{';
    for (std::size_t i = 0; i < order_.size(); ++i) {
        out += prefixes_[i];
        append_value_text(out, row[order_[i]]);
    }
    out += '}';
}

void RowWriter::append(std::string& out, sqlite3_stmt* statement) const {
    out += '{';
    for (std::size_t i = 0; i < order_.size(); ++i) {
        out += prefixes_[i];
        append_column_text(out, statement, static_cast<int>(order_[i]));
    }
    out += '}';
}

bool RowWriter::writes(sqlite3_stmt* statement, std::string_view text) const {
    std::size_t at = 1;
    if (text.empty() || text.front() != '{') return false;
    const auto next_is = [&](std::string_view piece) {
        // `at` moves only past text that matched, so it never exceeds the size of `text` and
        // `compare` cannot throw for its position.
        if (text.compare(at, piece.size(), piece) != 0) return false;
        at += piece.size();
        return true;
    };
    std::string other;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        if (!next_is(prefixes_[i])) return false;
        const int column = static_cast<int>(order_[i]);
        const int type = sqlite3_column_type(statement, column);
        if (type == SQLITE_INTEGER) {
            char digits[24];
            const auto r = std::to_chars(digits, digits + sizeof digits,
                                         sqlite3_column_int64(statement, column));
            if (!next_is(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)))) {
                return false;
            }
            continue;
        }
        if (type == SQLITE_TEXT) {
            const std::string_view bytes(
                reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
            if (is_plain_text(bytes)) {
                if (!next_is("\"") || !next_is(bytes) || !next_is("\"")) return false;
                continue;
            }
        }
        // Nulls, floats, blobs and text that needs escapes are written to a reused scratch string
        // and compared from there.
        other.clear();
        append_column_text(other, statement, column);
        if (!next_is(other)) return false;
    }
    // Exactly the closing brace may remain. With {"id":7} the prefix takes `at` from 1 to 6 and
    // the digit to 7, and 7 + 1 is the size. A stored 7 also matches the start of {"id":70}, but
    // there 8 is not 9. The size test comes first, so `text[at]` is not read past the end.
    return at + 1 == text.size() && text[at] == '}';
}

std::string RowWriter::text(const Row& row) const {
    std::string out;
    append(out, row);
    return out;
}

}  // namespace quorvanta::ledger::undo_detail
