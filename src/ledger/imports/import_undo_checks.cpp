/*
 * Tells whether the rows a journal records still stand in the database as the import left them,
 * and whether newer data rests on them. One entry point compares a list of journaled rows with a
 * live table; the other looks for outside references, then closed months, then settled statements,
 * and returns the first obstacle as text. Journal rows are read in place and parsed only where
 * their raw text is not enough. The answers hold for the moment of reading, so a caller that acts
 * on them needs one transaction around both.
 */
#include "ledger/imports/import_undo_checks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "ledger/imports/import_undo_rows.hpp"

namespace quorvanta::ledger::undo_detail {

namespace {

using nlohmann::json;

// Shared by the placeholder list and the code that binds it; if the two counts differed, some
// placeholders would stay unbound or some values would have no place.
constexpr std::size_t CHUNK = 500;
constexpr std::string_view LATER_DATA =
    "This import is now used by later data and cannot be undone safely.";

// A statement of one shape for every chunk: "... IN (?1, ..., ?500)". The values are bound by
// position: finding 500 names in a statement costs as much as the look-up itself.
std::string in_list() {
    std::string list = "(";
    for (std::size_t i = 1; i <= CHUNK; ++i) {
        list += i > 1 ? ", ?" : "?";
        list += std::to_string(i);
    }
    list += ')';
    return list;
}

// The chunk of `values` from `at` as parameters, a short last chunk repeating its last value.
Params chunk_params(const std::vector<Value>& values, std::size_t at) {
    Params params;
    params.reserve(CHUNK);
    for (std::size_t i = 0; i < CHUNK; ++i) {
        // For 501 values the second chunk starts at 500 and every place takes index 500. The list
        // must not be empty, as size() - 1 would wrap; callers loop only while `at` is below the
        // size.
        params.emplace_back(std::to_string(i + 1), values[std::min(at + i, values.size() - 1)]);
    }
    return params;
}

// A whole-number member read without the parser when it is written as digits.
std::optional<std::int64_t> whole_number_member(std::string_view row, std::string_view column) {
    const auto value = member(row, column);
    if (!value || value->empty()) return std::nullopt;
    std::int64_t n = 0;
    const auto r = std::from_chars(value->data(), value->data() + value->size(), n);
    // The digits must reach the end of the text: 42 is accepted here, while 12.5 stops at the
    // point, goes to the parser and ends as no whole number.
    if (r.ec == std::errc() && r.ptr == value->data() + value->size()) return n;
    const json parsed = scalar_json(*value);
    if (!parsed.is_number_integer()) return std::nullopt;
    return parsed.get<std::int64_t>();
}

json key_value(std::string_view row, const std::string& column) {
    const auto value = member(row, column);
    return value ? scalar_json(*value) : json();
}

// `key` must hold one value per primary key column, in the key's order, because the two are joined
// by index.
std::optional<Row> current_row(Db& db, const JournalTable& table, const std::vector<json>& key) {
    std::string where;
    Params params;
    for (std::size_t i = 0; i < table.primary_key.size(); ++i) {
        if (!where.empty()) where += " AND ";
        const std::string name = ":k" + std::to_string(i);
        where += sql_name(table.primary_key[i]) + " = " + name;
        params.emplace_back(name, json_value(key[i]));
    }
    return db.query_one("SELECT * FROM " + sql_name(table.name) + " WHERE " + where, params);
}

/*
** A statement of ours read straight from SQLite: the checks read every journaled row again, and
** copying each into values first would cost more than the reading itself.
*/
class LiveRows {
public:
    LiveRows(Db& db, std::string sql, std::string_view id_column)
        : db_(db.handle()), sql_(std::move(sql)) {
        // A failed prepare leaves the statement null, so throwing from the constructor, which
        // skips the destructor, leaks nothing.
        if (sqlite3_prepare_v2(db_, sql_.c_str(), -1, &statement_, nullptr) != SQLITE_OK) fail();
        // Finds the id by name because SELECT * puts it wherever the table declares it.
        for (int i = 0; i < sqlite3_column_count(statement_); ++i) {
            if (sqlite3_column_name(statement_, i) == id_column) id_column_ = i;
        }
    }
    ~LiveRows() { sqlite3_finalize(statement_); }
    LiveRows(const LiveRows&) = delete;
    LiveRows& operator=(const LiveRows&) = delete;

    /// Runs the statement with `numbers` bound by position; `on_row(statement, id)` per row.
    template <class OnRow>
    void each(const std::vector<std::int64_t>& numbers, OnRow&& on_row) {
        // An earlier run that ended in an exception may have left the statement under way, and
        // SQLite refuses new bindings until it is reset.
        sqlite3_reset(statement_);
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (sqlite3_bind_int64(statement_, static_cast<int>(i + 1), numbers[i]) != SQLITE_OK) {
                fail();
            }
        }
        while (true) {
            const int rc = sqlite3_step(statement_);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) fail();
            // The statement stands on its current row only during the call; the next step replaces
            // the column values.
            on_row(statement_, sqlite3_column_int64(statement_, id_column_));
        }
        // Ends the read at once, so the idle statement does not keep a cursor open until the next
        // chunk.
        sqlite3_reset(statement_);
    }

private:
    [[noreturn]] void fail() const {
        throw DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), sql_);
    }

    sqlite3* db_;
    std::string sql_;
    sqlite3_stmt* statement_ = nullptr;
    int id_column_ = 0;
};

// The row as journaled: byte for byte in the usual case, else compared as values (a journal
// written by hand may spell the same values differently).
class RowComparison {
public:
    bool same(const Row& now, std::string_view journaled) {
        writer(&now.names(), now.names()).append(buffer_, now);
        // Different text is not yet a different row: 1 and 1.0 differ as bytes but are equal as
        // JSON numbers. Parsing is left to this rare case because it costs far more.
        return buffer_ == journaled || json::parse(journaled) == row_json(now);
    }

    bool same(sqlite3_stmt* now, std::string_view journaled) {
        // Column names are read once per statement, and the statement's address serves as the mark
        // of its shape.
        if (shape_ != now) {
            std::vector<std::string> names;
            for (int i = 0; i < sqlite3_column_count(now); ++i) {
                names.emplace_back(sqlite3_column_name(now, i));
            }
            writer(now, names);
        }
        return writer_->writes(now, journaled) || json::parse(journaled) == statement_row_json(now);
    }

private:
    const RowWriter& writer(const void* shape, const std::vector<std::string>& names) {
        if (shape_ != shape) {
            writer_.emplace(names);
            shape_ = shape;
        }
        // The writer appends, so text left from the previous row would spoil the comparison.
        buffer_.clear();
        return *writer_;
    }

    std::optional<RowWriter> writer_;
    const void* shape_ = nullptr;
    std::string buffer_;
};

// One column of a foreign key. `to` is empty when the constraint names no parent column, which in
// SQL means the parent's primary key.
struct ForeignKey {
    std::string parent;
    std::string from;
    std::string to;
};

// What the reference check reads about each table of the database, read once.
class Schema {
public:
    explicit Schema(Db& db) : db_(db) {
        for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' "
                                      "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
            tables_.push_back(r.text("name"));
        }
    }
    const std::vector<std::string>& tables() const { return tables_; }

    const std::vector<ForeignKey>& foreign_keys(const std::string& table) {
        // A table without foreign keys is remembered as well, as an empty list. References handed
        // out stay valid while other tables are added, since an unordered_map does not move its
        // elements.
        auto [it, added] = foreign_keys_.try_emplace(table);
        if (added) {
            for (const auto& fk : db_.query("PRAGMA foreign_key_list(" + sql_name(table) + ")")) {
                it->second.push_back(
                    {fk.text("table"), fk.text("from"), fk["to"].is_null() ? "" : fk.text("to")});
            }
        }
        return it->second;
    }

    const TableShape& shape(const std::string& table) {
        auto [it, added] = shapes_.try_emplace(table);
        if (added) it->second = table_shape(db_, table);
        return it->second;
    }

    // True when the column's declared type gives it integer affinity.
    bool integer_column(const std::string& table, const std::string& column) {
        const TableShape& s = shape(table);
        for (std::size_t i = 0; i < s.columns.size(); ++i) {
            // Follows SQLite's rule that these letters anywhere in the declared type give integer
            // affinity, so bigint counts too.
            if (s.columns[i] == column) return s.types[i].find("int") != std::string::npos;
        }
        return false;
    }

    // True when look-ups by the column use an index (or the row id).
    bool indexed(const std::string& table, const std::string& column) {
        const TableShape& s = shape(table);
        if (s.rowid_key && s.primary_key.front() == column) return true;
        for (const auto& index : db_.query("PRAGMA index_list(" + sql_name(table) + ")")) {
            const auto lead = db_.query_one(
                "SELECT name FROM pragma_index_info(:index) "
                "WHERE seqno = 0",
                {{":index", index.text("name")}});
            // An index helps a look-up by one column only when that column leads it: one on a, b
            // counts for a but not for b.
            if (lead && lead->text("name") == column) return true;
        }
        return false;
    }

private:
    Db& db_;
    std::vector<std::string> tables_;
    std::unordered_map<std::string, std::vector<ForeignKey>> foreign_keys_;
    std::unordered_map<std::string, TableShape> shapes_;
};

// The distinct non-null values of `column` among the rows the import made or changed.
/// The values rows of a parent table were made or changed with, and the whole numbers among
/// them as a set (made once, when a pass over a referring table first needs it).
struct Referenced {
    std::vector<Value> values;
    std::optional<std::unordered_set<std::int64_t>> numbers;

    // The set is not rebuilt, so `values` must be complete before the first call. Values other
    // than integers are left out, which fits the one caller, as it asks for the set only when all
    // values are integers.
    const std::unordered_set<std::int64_t>& number_set() {
        if (!numbers) {
            numbers.emplace();
            numbers->reserve(values.size());
            for (const auto& v : values) {
                if (v.is_int()) numbers->insert(v.as_int());
            }
        }
        return *numbers;
    }
};

// Collects what other rows could point at: the keys of inserted rows and of updated rows in their
// later state. Deleted rows add nothing, as they are no longer there to be referred to.
std::vector<Value> referenced_values(const JournalTable& table, const std::string& column) {
    std::vector<Value> values;
    std::unordered_set<std::int64_t> seen_numbers;
    std::unordered_set<std::string> seen_others;
    auto add = [&](std::string_view row) {
        if (const auto id = whole_number_member(row, column)) {
            if (seen_numbers.insert(*id).second) values.emplace_back(*id);
            return;
        }
        const json v = key_value(row, column);
        // A null cannot be the target of a foreign key.
        if (v.is_null()) return;
        // Other values are told apart by their canonical text, in which the string "5" keeps its
        // quotes.
        const bool added = v.is_number_integer()
                               ? seen_numbers.insert(v.get<std::int64_t>()).second
                               : seen_others.insert(json_text::canonical(v)).second;
        if (added) values.push_back(json_value(v));
    };
    for (const auto& r : table.inserted) add(r.row);
    for (const auto& u : table.updated) add(u.after);
    return values;
}

/*
** Hands each row of `child` whose `from` column holds one of `values` to `on_row` (as a row of
** its key columns), until it returns false. Whole numbers in an integer column are matched in
** one pass over the referring rows (through the index when there is one) when that reads fewer
** rows than looking every value up would; otherwise the values are looked up in chunks. Either
** way the cost follows the values or the table, never their product.
*/
template <class OnRow>
void referring_rows(Db& db, Schema& schema, const std::string& child, const std::string& from,
                    Referenced& referenced, OnRow&& on_row) {
    const std::vector<Value>& values = referenced.values;
    const TableShape& shape = schema.shape(child);
    std::string columns;
    for (const auto& c : shape.primary_key) columns += (columns.empty() ? "" : ", ") + sql_name(c);
    // A table without a primary key still needs something to select; the caller treats its rows as
    // having no key.
    if (columns.empty()) columns = "1";
    const std::string referring =
        " FROM " + sql_name(child) + " WHERE " + sql_name(from) + " IS NOT NULL";
    const bool whole_numbers =
        std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_int(); });
    bool one_pass = false;
    // Matching in memory compares integers only, so it needs integer values and a column whose
    // affinity stores numeric text as numbers. A list of up to one chunk takes a single statement
    // anyway.
    if (values.size() > CHUNK && whole_numbers && schema.integer_column(child, from)) {
        // Without an index every chunk would scan the whole table, so one scan is better. With
        // one, the referring rows are counted up to the number of values: for 2,000 values, 1,500
        // referring rows lead to the single pass, while the count stops at 2,000 and leads to
        // look-ups.
        one_pass = !schema.indexed(child, from) ||
                   db.scalar("SELECT count(*) FROM (SELECT 1" + referring + " LIMIT :n)",
                             {{":n", values.size()}})
                           .as_int() < static_cast<std::int64_t>(values.size());
    }
    if (one_pass) {
        const auto& wanted = referenced.number_set();
        for (const auto& row : db.query("SELECT " + columns + ", " + sql_name(from) +
                                        " AS referring_value" + referring)) {
            const Value& v = row[row.size() - 1];
            // SQL treats 3.0 as equal to 3, so a whole real must match here too, while 3.5 must
            // not. The bound lies just under the largest 64-bit integer, about 9.22e18, which
            // keeps the cast defined.
            const bool whole_real = v.is_real() && std::trunc(v.as_double()) == v.as_double() &&
                                    std::abs(v.as_double()) < 9.2e18;
            const bool hit =
                (v.is_int() && wanted.contains(v.as_int())) ||
                (whole_real && wanted.contains(static_cast<std::int64_t>(v.as_double())));
            if (hit && !on_row(row)) return;
        }
        return;
    }
    const std::string sql = "SELECT " + columns + " FROM " + sql_name(child) + " WHERE " +
                            sql_name(from) + " IN " + in_list();
    for (std::size_t at = 0; at < values.size(); at += CHUNK) {
        for (const auto& row : db.query(sql, chunk_params(values, at))) {
            if (!on_row(row)) return;
        }
    }
}

// Looks for live rows that point at a row the import made or changed and are not themselves among
// the rows it made or changed. Such a row counts as later data and blocks the undo.
std::optional<std::string> reference_failure(Db& db, const Journal& journal) {
    Schema schema(db);
    std::unordered_map<std::string, std::unordered_set<std::string>> journaled_keys;
    auto keys_of = [&](const JournalTable& entry) -> const std::unordered_set<std::string>& {
        auto [it, added] = journaled_keys.try_emplace(entry.name);
        if (added) {
            // Referring rows under these keys do not block, because the undo deletes them or sets
            // them back along with the parent. The keys are decoded once per table, when first
            // needed.
            for (const auto& r : entry.inserted) it->second.insert(decode_key(r.raw_key));
            for (const auto& u : entry.updated) it->second.insert(decode_key(u.raw_key));
        }
        return it->second;
    };
    for (const auto& parent : journal.tables) {
        // A table from which the import only deleted has no row that the undo would remove or
        // change.
        if (parent.inserted.empty() && parent.updated.empty()) continue;
        std::optional<Referenced> referenced;
        for (const auto& child : schema.tables()) {
            for (const auto& fk : schema.foreign_keys(child)) {
                if (fk.parent != parent.name) continue;
                // The look-up works with one key column. A longer key, or a reference to another
                // column of the parent, is refused outright, before it is known whether any row
                // uses it.
                if (parent.primary_key.size() != 1 ||
                    (!fk.to.empty() && fk.to != parent.primary_key[0])) {
                    return "Undo cannot safely model a composite dependency from " + child + ".";
                }
                // The values are gathered when the first referring table turns up and then reused
                // for the others.
                if (!referenced) {
                    referenced.emplace();
                    referenced->values = referenced_values(parent, parent.primary_key[0]);
                }
                if (referenced->values.empty()) continue;
                const JournalTable* child_entry = journal.table(child);
                const bool keyed = !schema.shape(child).primary_key.empty();
                bool later = false;
                referring_rows(db, schema, child, fk.from, *referenced, [&](const Row& row) {
                    // The query selects the key columns first and in key order, so the text built
                    // here can match the decoded keys of the journal.
                    std::vector<Value> key;
                    for (std::size_t i = 0; i < schema.shape(child).primary_key.size(); ++i) {
                        key.push_back(row[i]);
                    }
                    later = child_entry == nullptr || !keyed ||
                            !keys_of(*child_entry).contains(key_text(key));
                    // One later row is enough, and returning false ends the search.
                    return !later;
                });
                if (later) return std::string(LATER_DATA);
            }
        }
    }
    return std::nullopt;
}

// A missing member or one that is not text gives an empty string. For the callers that is
// harmless: the months they erase from have seven characters, so an empty one removes nothing.
std::string text_member(std::string_view row, std::string_view column) {
    const auto value = member(row, column);
    if (!value || value->empty() || value->front() != '"') return "";
    const json decoded = scalar_json(*value);
    return decoded.is_string() ? decoded.get<std::string>() : "";
}

/// The dates (and accounts) of every transaction row the journal holds, before and after.
struct TransactionDate {
    std::string date;
    std::optional<std::int64_t> account_id;
};

std::vector<TransactionDate> transaction_dates(const Journal& journal) {
    std::vector<TransactionDate> dates;
    const JournalTable* entry = journal.table("transactions");
    if (entry == nullptr) return dates;
    auto add = [&](std::string_view row) {
        TransactionDate d;
        // Walks each row once for both members. The callback has to return the end of the value
        // for unwanted members as well, as the walk goes on from there.
        walk_object(row, 0, [&](std::string_view name, std::size_t at) {
            const std::size_t end = skip_value(row, at);
            const std::string_view value = row.substr(at, end - at);
            if (name == "posted_date" && value.front() == '"') {
                // Without a backslash the text between the quotes is already the value: a quoted
                // date of 12 bytes gives its 10 characters. Only escaped text needs the parser.
                if (value.find('\\') == std::string_view::npos) {
                    d.date.assign(value.substr(1, value.size() - 2));
                } else {
                    d.date = scalar_json(value).get<std::string>();
                }
            } else if (name == "account_id") {
                std::int64_t id = 0;
                const auto r = std::from_chars(value.data(), value.data() + value.size(), id);
                if (r.ec == std::errc() && r.ptr == value.data() + value.size()) {
                    d.account_id = id;
                } else if (const json account = scalar_json(value); account.is_number_integer()) {
                    // A null account leaves the field unset, and the statement check then passes
                    // over the row.
                    d.account_id = account.get<std::int64_t>();
                }
            }
            return end;
        });
        dates.push_back(std::move(d));
    };
    for (const auto& r : entry->inserted) add(r.row);
    for (const auto& r : entry->deleted) add(r.row);
    // An update may have moved a transaction from March to April; undoing it touches both months,
    // so both states count.
    for (const auto& u : entry->updated) {
        add(u.before);
        add(u.after);
    }
    return dates;
}

std::optional<std::string> closed_month_failure(Db& db, const Journal& journal,
                                                const std::vector<TransactionDate>& dates) {
    std::set<std::string> months;
    std::string_view last;  // rows come in runs of one month
    for (const auto& d : dates) {
        if (d.date.size() < 7) continue;
        // Takes "2024-03" from "2024-03-05". The view remains valid because `dates` is not changed
        // during the loop.
        const std::string_view month = std::string_view(d.date).substr(0, 7);
        if (month == last) continue;
        months.emplace(month);
        last = month;
    }
    if (const JournalTable* closes = journal.table("month_reconciliations")) {
        // A month whose close the import itself made or changed is no obstacle, since the undo
        // takes that close back as well.
        for (const auto& r : closes->inserted) months.erase(text_member(r.row, "month"));
        for (const auto& u : closes->updated) {
            months.erase(text_member(u.before, "month"));
            months.erase(text_member(u.after, "month"));
        }
    }
    // The set is ordered, so with several closed months the earliest is the one reported.
    for (const auto& month : months) {
        if (!db.scalar("SELECT 1 FROM month_reconciliations WHERE month = :m", {{":m", month}})
                 .is_null()) {
            return "Month " + month +
                   " was closed after this import and must be reopened before "
                   "undo.";
        }
    }
    return std::nullopt;
}

std::optional<std::string> statement_failure(Db& db, const std::vector<TransactionDate>& dates) {
    std::map<std::int64_t, std::set<std::string>> covered;
    for (const auto& d : dates) {
        // Needs a full date and a known account, as a statement period belongs to one account and
        // is compared by day.
        if (d.date.size() == 10 && d.account_id) covered[*d.account_id].insert(d.date);
    }
    std::vector<Value> accounts;
    for (const auto& [id, _] : covered) accounts.emplace_back(id);
    const std::string sql =
        "SELECT account_id, period_start, period_end FROM account_statement_reconciliations "
        "WHERE status IN ('reconciled', 'waived') AND account_id IN " +
        in_list();
    for (std::size_t at = 0; at < accounts.size(); at += CHUNK) {
        for (const auto& s : db.query(sql, chunk_params(accounts, at))) {
            const auto& days = covered[s.integer("account_id")];
            // Dates in this form sort as text in calendar order, so one search is enough: the
            // first date on or after the start decides. With 2024-03-02 and 2024-04-10, a period
            // from 2024-03-05 to 2024-03-31 finds April 10, which lies past its end, so nothing is
            // covered.
            const auto first = days.lower_bound(s.text("period_start"));
            if (first != days.end() && *first <= s.text("period_end")) {
                return "A later statement reconciliation covers this import and must be reopened "
                       "before undo.";
            }
        }
    }
    return std::nullopt;
}

}  // namespace

// Returns the index of the first row, in the given order, that fails the expectation, or the
// number of rows when all hold; an empty list therefore gives 0, equal to its size.
std::size_t first_failing_row(Db& db, const JournalTable& table,
                              const std::vector<std::string_view>& rows, Expect expect) {
    const TableShape live = table_shape(db, table.name);
    // Rows keyed by a whole number in a table keyed by its row id are read a chunk at a time,
    // straight from the statement; the rest one by one.
    const bool by_id = live.rowid_key && table.primary_key.size() == 1 &&
                       table.primary_key[0] == live.primary_key[0];
    const std::string select =
        "SELECT * FROM " + sql_name(table.name) + " WHERE " + sql_name(table.primary_key[0]);
    // Each statement is prepared when a chunk first needs it and reused for the following chunks.
    std::optional<LiveRows> in_range;
    std::optional<LiveRows> in_chunk;
    RowComparison comparison;
    std::vector<std::pair<std::int64_t, std::size_t>> wanted;  // id, position in the chunk
    std::vector<char> read_together;
    std::vector<char> holds;
    for (std::size_t at = 0; at < rows.size(); at += CHUNK) {
        const std::size_t count = std::min(rows.size() - at, CHUNK);
        wanted.clear();
        read_together.assign(count, 0);
        // Starts from what a missing live row means: good when absence is expected, a failure when
        // the row should be unchanged. Only rows that are found alter it.
        holds.assign(count, expect == Expect::ABSENT);
        for (std::size_t i = 0; by_id && i < count; ++i) {
            const auto id = whole_number_member(rows[at + i], table.primary_key[0]);
            // A key that is not a whole number stays out of the joint read and is looked up alone
            // further down.
            if (!id) continue;
            wanted.emplace_back(*id, i);
            read_together[i] = 1;
        }
        // The order serves the binary search below and puts the lowest and highest id at the ends.
        std::sort(wanted.begin(), wanted.end());
        const auto on_row = [&](sqlite3_stmt* statement, std::int64_t id) {
            // Position 0 is the smallest possible, so the search lands on the first entry with
            // this id. A range read also returns rows whose ids lie between the wanted ones, and
            // those are passed over.
            const auto it = std::lower_bound(wanted.begin(), wanted.end(),
                                             std::pair<std::int64_t, std::size_t>{id, 0});
            if (it == wanted.end() || it->first != id) return;
            holds[it->second] =
                expect == Expect::ABSENT ? 0 : comparison.same(statement, rows[at + it->second]);
        };
        if (!wanted.empty()) {
            const std::int64_t low = wanted.front().first;
            const std::int64_t high = wanted.back().first;
            // New rows take consecutive ids, so a chunk of them is mostly one short range.
            if (high - low < static_cast<std::int64_t>(4 * CHUNK)) {
                if (!in_range)
                    in_range.emplace(db, select + " BETWEEN ?1 AND ?2", table.primary_key[0]);
                in_range->each({low, high}, on_row);
            } else {
                if (!in_chunk)
                    in_chunk.emplace(db, select + " IN " + in_list(), table.primary_key[0]);
                std::vector<std::int64_t> ids;
                for (std::size_t i = 0; i < CHUNK; ++i) {
                    // The statement has a fixed number of places and its bindings survive a reset,
                    // so all are filled, the last id repeated where ids run out.
                    ids.push_back(wanted[std::min(i, wanted.size() - 1)].first);
                }
                in_chunk->each(ids, on_row);
            }
        }
        // Results arrive in id order, so the flags are gone through again in the given order to
        // find the earliest failure. Rows that need their own query are read here, which ends with
        // the first one that fails.
        for (std::size_t i = 0; i < count; ++i) {
            if (!read_together[i]) {
                std::vector<json> key;
                for (const auto& column : table.primary_key) {
                    key.push_back(key_value(rows[at + i], column));
                }
                const auto now = current_row(db, table, key);
                holds[i] =
                    expect == Expect::ABSENT ? !now : now && comparison.same(*now, rows[at + i]);
            }
            if (!holds[i]) return at + i;
        }
    }
    return rows.size();
}

std::optional<std::string> later_dependency(Db& db, const Journal& journal) {
    if (auto failure = reference_failure(db, journal)) return failure;
    // The dates are gathered once, for both the month and the statement check, and only after the
    // references have passed.
    const auto dates = transaction_dates(journal);
    if (auto failure = closed_month_failure(db, journal, dates)) return failure;
    return statement_failure(db, dates);
}

}  // namespace quorvanta::ledger::undo_detail
