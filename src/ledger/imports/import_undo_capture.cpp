/*
 * Notes which rows a connection changes through SQLite's pre-update hook and later turns the notes
 * into a journal of differences. The capture must start before the import's first write and the
 * journal must be saved before its commit, because the old state is read from the committed file
 * through a second connection. Old and new rows are paired by primary key and sorted into
 * inserted, updated and deleted. Tables, sections and rows are written in sorted order, so that
 * the text comes out in canonical form.
 */
#include "ledger/imports/import_undo_capture.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/json_text.hpp"
#include "ledger/imports/import_undo.hpp"
#include "ledger/imports/import_undo_rows.hpp"

// The pre-update hook of the SQLite library (built with it); its header declares it only for
// builds that ask, so it is declared here as the library defines it.
extern "C" void* sqlite3_preupdate_hook(sqlite3* db,
                                        void (*on_change)(void* context, sqlite3* db, int op,
                                                          const char* db_name, const char* table,
                                                          sqlite3_int64 old_rowid,
                                                          sqlite3_int64 new_rowid),
                                        void* context);

namespace quorvanta::ledger {

using nlohmann::json;
using undo_detail::RowWriter;
using undo_detail::sql_name;
using undo_detail::TableShape;

namespace {

constexpr std::size_t CHUNK = 500;

/// One row of the journal text: its row key and what is written under it.
struct Entry {
    std::string key;
    std::string text;
};

// Writes one JSON object from key to row text. The entries come out of hash maps or in row id
// order, so they are sorted by key first; the vector is emptied on return.
void append_section(std::string& out, std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Room for the whole section at once: a journal is as large as what the import touched.
    std::size_t size = out.size() + 2;
    // The 8 covers two quotes, a colon and a comma, with some room for escapes in the key. An
    // underestimate costs only another growth of the string.
    for (const auto& e : entries) size += e.key.size() + e.text.size() + 8;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += json_text::canonical(json(entries[i].key));
        out += ':';
        out += entries[i].text;
    }
    out += '}';
    // The swap gives the memory back, where clear() would keep it while the other sections are
    // written.
    std::vector<Entry>().swap(entries);
}

// The rows at `rowids`, read in chunks through a statement of one shape (a short last chunk
// repeats its last id), the ids bound by position.
template <class OnRow>
void rows_at(Db& db, std::string_view table, const std::vector<std::int64_t>& rowids,
             OnRow&& on_row) {
    std::string sql = "SELECT * FROM " + sql_name(table) + " WHERE rowid IN (";
    for (std::size_t i = 1; i <= CHUNK; ++i) {
        sql += i > 1 ? ", ?" : "?";
        sql += std::to_string(i);
    }
    sql += ")";
    for (std::size_t at = 0; at < rowids.size(); at += CHUNK) {
        Params params;
        params.reserve(CHUNK);
        for (std::size_t i = 0; i < CHUNK; ++i) {
            // With 1,200 ids the third chunk starts at 1,000, and its places from 200 on all hold
            // index 1,199. A repeated id in an IN list still yields its row once. An empty list
            // does not enter the outer loop, so size() - 1 is not reached.
            const std::size_t index = std::min(at + i, rowids.size() - 1);
            params.emplace_back(std::to_string(i + 1), rowids[index]);
        }
        for (const auto& row : db.query(sql, params)) on_row(row);
    }
}

// Positions follow the order of the key, not of the columns: a key of b, a in a table of a, b
// gives 1, 0. Both sides of the comparison need this order for their key texts to match.
std::vector<std::size_t> key_positions(const Row& row, const TableShape& shape) {
    std::vector<std::size_t> positions;
    for (const auto& column : shape.primary_key) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (row.names()[i] == column) positions.push_back(i);
        }
    }
    return positions;
}

std::string row_key_of(const Row& row, const std::vector<std::size_t>& positions) {
    std::vector<Value> values;
    values.reserve(positions.size());
    for (const std::size_t i : positions) values.push_back(row[i]);
    return undo_detail::key_text(values);
}

}  // namespace

struct ImportCapture::Impl {
    Db& db;
    std::vector<TableShape> shapes;  ///< in JOURNAL_TABLES order
    /// Per table: each row id touched, and whether its first change inserted it (so it did not
    /// exist before the import).
    std::vector<std::unordered_map<std::int64_t, bool>> touched;
    bool watching = false;
    bool out_of_memory = false;

    // `touched` gets its full size here, since the hook indexes it without a check.
    explicit Impl(Db& connection) : db(connection), touched(JOURNAL_TABLES.size()) {}

    void note(std::size_t table, std::int64_t rowid, bool inserted) {
        // The first note for a row id wins. A row inserted and then updated stays marked as
        // inserted; one that existed, was deleted and had its id used again stays marked as
        // existing, so its old state is still read. An exception must not pass through SQLite's C
        // code, which calls this, so running out of memory only sets a flag.
        try {
            touched[table].try_emplace(rowid, inserted);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;  // reported when the journal is saved
        }
    }

    static void on_change(void* context, sqlite3*, int op, const char* db_name, const char* table,
                          sqlite3_int64 old_rowid, sqlite3_int64 new_rowid) {
        // Temporary and attached databases may hold tables of the same names, and those are not
        // journaled.
        if (std::strcmp(db_name, "main") != 0) return;
        auto& self = *static_cast<Impl*>(context);
        const auto found = std::find(JOURNAL_TABLES.begin(), JOURNAL_TABLES.end(), table);
        if (found == JOURNAL_TABLES.end()) return;
        const auto index = static_cast<std::size_t>(found - JOURNAL_TABLES.begin());
        // For an insert only the new row id has a meaning, for a delete only the old one.
        if (op == SQLITE_INSERT) {
            self.note(index, new_rowid, true);
            return;
        }
        self.note(index, old_rowid, false);
        // An update that moves a row from id 7 to 9 notes 7 as existing and 9 as new, so both
        // places are looked at.
        if (op == SQLITE_UPDATE && new_rowid != old_rowid) self.note(index, new_rowid, true);
    }

    void start() {
        sqlite3_preupdate_hook(db.handle(), &Impl::on_change, this);
        watching = true;
    }

    void stop() {
        // Saving stops the capture and the destructor calls this again. Without the test that
        // second call would remove the hook of a capture started on the connection in between.
        if (!watching) return;
        sqlite3_preupdate_hook(db.handle(), nullptr, nullptr);
        watching = false;
    }
};

ImportCapture::ImportCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// SQLite holds a bare pointer to the state, so the hook must go before the state is freed. The
// connection therefore has to outlive the capture.
ImportCapture::~ImportCapture() { impl_->stop(); }

std::unique_ptr<ImportCapture> capture_import_state(Db& db) {
    if (!db.in_transaction()) {
        throw std::logic_error("An import capture starts inside the import's write transaction.");
    }
    auto impl = std::make_unique<ImportCapture::Impl>(db);
    for (const auto t : JOURNAL_TABLES) {
        const std::string table(t);
        TableShape shape = undo_detail::table_shape(db, table);
        const Value without_rowid =
            db.scalar("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = :name",
                      {{":name", table}});
        // A table without row ids cannot be followed by the ids the hook reports. A missing table
        // has no columns, and testing that first avoids reading a number from an empty answer.
        if (shape.columns.empty() || without_rowid.as_int() != 0) {
            throw ImportUndoError("Import undo cannot inspect " + table + ".");
        }
        if (shape.primary_key.empty()) {
            throw ImportUndoError("Import undo requires a primary key on " + table + ".");
        }
        impl->shapes.push_back(std::move(shape));
    }
    // Comes after the checks of all tables, so a refusal leaves no hook behind.
    impl->start();
    return std::make_unique<ImportCapture>(std::move(impl));
}

std::string save_import_journal(Db& db, std::int64_t batch_id, ImportCapture& before) {
    ImportCapture::Impl& capture = before.impl();
    capture.stop();
    // A lost note would mean a journal that lacks a change, so the save fails instead.
    if (capture.out_of_memory) throw std::bad_alloc();
    const char* file = sqlite3_db_filename(db.handle(), "main");
    // An in-memory or temporary database has no file name, and a second connection could not see
    // its rows.
    if (file == nullptr || *file == '\0') {
        throw std::logic_error("An import journal needs a database file to compare with.");
    }
    // Nothing of the open write transaction is committed yet, so another connection still reads
    // every row as it was before the import.
    const auto earlier = Db::open(file, {.create_parent = false, .read_only = true});
    // One read transaction gives all tables the same earlier state.
    earlier->begin();

    std::vector<std::size_t> order(JOURNAL_TABLES.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting by name puts account_aliases before accounts, since '_' sorts before 's', while
    // JOURNAL_TABLES lists them the other way round. Only the indexes are sorted, as `touched` and
    // `shapes` keep the array's order.
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return JOURNAL_TABLES[a] < JOURNAL_TABLES[b]; });

    std::string out = "{\"tables\":{";
    bool first_table = true;
    for (const std::size_t t : order) {
        const auto& touched = capture.touched[t];
        if (touched.empty()) continue;
        const std::string table(JOURNAL_TABLES[t]);
        const TableShape& shape = capture.shapes[t];
        std::vector<std::int64_t> all;
        std::vector<std::int64_t> existing;
        for (const auto& [rowid, inserted] : touched) {
            all.push_back(rowid);
            // Ids first seen as inserts had no row before, so the earlier connection is not asked
            // for them.
            if (!inserted) existing.push_back(rowid);
        }
        std::sort(all.begin(), all.end());
        std::sort(existing.begin(), existing.end());

        std::unordered_map<std::string, Row> old_rows;
        std::vector<std::size_t> positions;
        rows_at(*earlier, table, existing, [&](const Row& row) {
            if (positions.empty()) positions = key_positions(row, shape);
            // Keyed by primary key rather than row id, so a row that kept its key but changed its
            // id is still recognised as the same row.
            old_rows.insert_or_assign(row_key_of(row, positions), row);
        });
        std::vector<Entry> inserted, updated, deleted;
        std::optional<RowWriter> writer;
        positions.clear();
        rows_at(db, table, all, [&](const Row& row) {
            if (!writer) {
                writer.emplace(row.names());
                positions = key_positions(row, shape);
            }
            std::string key = row_key_of(row, positions);
            const auto old = old_rows.find(key);
            if (old == old_rows.end()) {
                inserted.push_back({std::move(key), writer->text(row)});
                return;
            }
            // A touched row may end up as it began, for instance when a value was changed and set
            // back; it goes into none of the sections.
            if (undo_detail::row_json(old->second) != undo_detail::row_json(row)) {
                updated.push_back({std::move(key), "{\"after\":" + writer->text(row) +
                                                       ",\"before\":" + writer->text(old->second) +
                                                       "}"});
            }
            // Matched rows leave the map, so what remains after the pass are the rows the import
            // deleted.
            old_rows.erase(old);
        });
        if (!old_rows.empty()) {
            const RowWriter old_writer(old_rows.begin()->second.names());
            for (auto& [key, row] : old_rows) deleted.push_back({key, old_writer.text(row)});
        }
        // Touched ids can come to nothing: a row inserted and deleted again is found on neither
        // side.
        if (inserted.empty() && updated.empty() && deleted.empty()) continue;
        if (!first_table) out += ',';
        first_table = false;
        out += json_text::canonical(json(table)) + ":{\"deleted\":";
        append_section(out, deleted);
        out += ",\"inserted\":";
        append_section(out, inserted);
        out +=
            ",\"primary_key\":" + json_text::canonical(json(shape.primary_key)) + ",\"updated\":";
        append_section(out, updated);
        out += '}';
    }
    out += "},\"version\":1}";
    earlier->rollback();

    // The text goes into the statement without a copy; the caller's copy is made afterwards.
    Params params;
    params.emplace_back(":id", batch_id);
    params.emplace_back(":journal", Value(std::move(out)));
    db.execute(
        "INSERT INTO import_batch_undo (batch_id, journal_json, status) "
        "VALUES (:id, :journal, 'ready')",
        params);
    // Reads the text back from the last parameter, so the journal must stay the last one added.
    return params.back().second.as_text();
}

}  // namespace quorvanta::ledger
