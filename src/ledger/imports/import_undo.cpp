/*
 * Decides whether the changes of one import can still be reversed and, if so, reverses them. The
 * stored journal text is brought into canonical form, read into tables of views on that text,
 * compared row by row with the live tables and then searched for later dependencies. An eligible
 * result lets the undo write, inside the same transaction as the inspection. The text must outlive
 * the journal read from it. A finished undo overwrites the journal with a summary, so a second
 * attempt stops at the stored status.
 */
#include "ledger/imports/import_undo.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "ledger/imports/import_undo_checks.hpp"
#include "ledger/imports/import_undo_journal.hpp"
#include "ledger/imports/import_undo_rows.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;
using undo_detail::Expect;
using undo_detail::Journal;
using undo_detail::JournalTable;
using undo_detail::sql_name;

constexpr std::string_view CREATED_CHANGED =
    "A row created by this import was changed or removed later.";
constexpr std::string_view UPDATED_CHANGED = "A row changed by this import was edited again later.";
constexpr std::string_view DELETED_RECREATED = "A row removed by this import was recreated later.";

/// A batch's journal as read: its status and, unless undone, its tables.
struct LoadedJournal {
    std::string status;
    std::string canonical;  ///< the canonical writing of a journal stored in another form
    Journal journal;
};

/*
** Reads the stored text into `loaded`, whose journal then points into `stored` (the journal
** writer's own form) or into its canonical writing of what another form holds.
*/
void read_loaded(LoadedJournal& loaded, std::string_view stored) {
    std::string_view text = stored;
    // Text of another form is parsed without exceptions, so broken JSON arrives as a discarded
    // value and becomes the owner's error. What does parse is written out anew and goes through
    // the same form check again before it is read.
    if (!undo_detail::is_canonical_json(text)) {
        const json parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            throw ImportUndoError("That import rollback journal is damaged.");
        loaded.canonical = json_text::canonical(parsed);
        // From here the journal's views point into `loaded.canonical`, so that string must stay
        // unchanged and in place for as long as the journal is used.
        text = loaded.canonical;
        if (!undo_detail::is_canonical_json(text)) {
            throw ImportUndoError("That import rollback journal is damaged.");
        }
    }
    loaded.journal.text = text;
    // An undone batch stores a summary instead of tables, so there is nothing for the journal
    // reader to read.
    if (loaded.status == "undone") return;
    undo_detail::read_journal(loaded.journal);
}

// Hands the batch's stored journal text and status to `use`; the text lives as long as the call.
template <class Use>
void with_stored_journal(Db& db, std::int64_t batch_id, Use&& use) {
    // A missing batch shows itself only by the callback not running, hence the flag.
    bool found = false;
    db.for_each_view("SELECT journal_json, status FROM import_batch_undo WHERE batch_id = :id",
                     {{":id", batch_id}}, [&](const RowView& row) {
                         found = true;
                         use(row.text(0), std::string(row.text(1)));
                     });
    if (!found) throw ImportUndoError("That import does not have a rollback journal.");
}

json state(bool eligible, std::string_view status, std::string_view reason, std::size_t inserted,
           std::size_t updated, std::size_t deleted) {
    return {{"eligible", eligible}, {"status", status},   {"reason", reason},
            {"inserted", inserted}, {"updated", updated}, {"deleted", deleted}};
}

// The counts are left out here because the tables they were counted from have been replaced by the
// summary.
json undone_state() {
    return {{"eligible", false}, {"status", "undone"}, {"reason", "Already undone."}};
}

std::vector<std::string_view> row_texts(const std::vector<undo_detail::JournalRow>& rows) {
    std::vector<std::string_view> texts;
    texts.reserve(rows.size());
    for (const auto& r : rows) texts.push_back(r.row);
    return texts;
}

// Stops at the first thing that blocks the undo and names it as the reason. The checks on the rows
// themselves come first, so a dependency is looked for only once the journaled rows are known to
// stand as the import left them.
json inspect_loaded(Db& db, const LoadedJournal& loaded) {
    if (loaded.status == "undone") return undone_state();
    std::size_t inserted = 0;
    std::size_t updated = 0;
    std::size_t deleted = 0;
    // Tables in stored order; in each the inserted, the updated and then the deleted rows, the
    // counts reaching the first row that no longer holds.
    for (const auto& table : loaded.journal.tables) {
        const auto created = row_texts(table.inserted);
        const std::size_t bad_created =
            undo_detail::first_failing_row(db, table, created, Expect::SAME);
        // Counts the rows looked at, including the one that failed. With 10 rows and a failure at
        // index 3 this adds 4; when all hold, the index is 10 and the minimum of 11 and 10 adds
        // 10.
        inserted += std::min(bad_created + 1, created.size());
        if (bad_created < created.size()) {
            return state(false, "blocked", CREATED_CHANGED, inserted, updated, deleted);
        }
        std::vector<std::string_view> changed;
        // The live row is held against `after`, the state the import left; `before` is needed only
        // when writing back.
        for (const auto& u : table.updated) changed.push_back(u.after);
        const std::size_t bad_changed =
            undo_detail::first_failing_row(db, table, changed, Expect::SAME);
        updated += std::min(bad_changed + 1, changed.size());
        if (bad_changed < changed.size()) {
            return state(false, "blocked", UPDATED_CHANGED, inserted, updated, deleted);
        }
        // A deleted row must still be missing, because restoring it inserts under its old key and
        // a row recreated there would collide.
        const auto removed = row_texts(table.deleted);
        const std::size_t bad_removed =
            undo_detail::first_failing_row(db, table, removed, Expect::ABSENT);
        deleted += std::min(bad_removed + 1, removed.size());
        if (bad_removed < removed.size()) {
            return state(false, "blocked", DELETED_RECREATED, inserted, updated, deleted);
        }
    }
    if (const auto failure = undo_detail::later_dependency(db, loaded.journal)) {
        return state(false, "blocked", *failure, inserted, updated, deleted);
    }
    return state(true, "ready", "", inserted, updated, deleted);
}

// Writes back only columns the live table still has; the journal never names a column into SQL.
std::vector<std::string> live_columns(Db& db, std::string_view table, const json& row) {
    std::vector<std::string> out;
    for (const auto& column : db.table_columns(table)) {
        // A column added since the import is not in the journaled row and is left to its default
        // or present value; one dropped since is not in the live table and is skipped.
        if (row.contains(column)) out.push_back(column);
    }
    return out;
}

// Builds the key condition and appends its values to `params` in one go, so names and values
// cannot drift apart. For a key of a and b it gives a = :k0 AND b = :k1, which leaves the :c names
// free for the callers' column values.
std::string where_key(const std::vector<std::string>& key_columns, Params& params,
                      std::string_view row) {
    std::string where;
    for (std::size_t i = 0; i < key_columns.size(); ++i) {
        if (!where.empty()) where += " AND ";
        const std::string name = ":k" + std::to_string(i);
        where += sql_name(key_columns[i]) + " = " + name;
        const auto value = undo_detail::member(row, key_columns[i]);
        params.emplace_back(
            name, undo_detail::json_value(value ? undo_detail::scalar_json(*value) : json()));
    }
    return where;
}

// Deletes by key alone, without comparing the rest of the row. That relies on the inspection
// having run in the same transaction and found the row unchanged.
void delete_inserted(Db& db, const JournalTable& table) {
    for (const auto& r : table.inserted) {
        Params params;
        const std::string where = where_key(table.primary_key, params, r.row);
        db.execute("DELETE FROM " + sql_name(table.name) + " WHERE " + where, params);
    }
}

void restore_deleted(Db& db, const JournalTable& table) {
    for (const auto& d : table.deleted) {
        const json r = json::parse(d.row);
        std::string names;
        std::string values;
        Params params;
        int i = 0;
        for (const auto& column : live_columns(db, table.name, r)) {
            if (!names.empty()) {
                names += ", ";
                values += ", ";
            }
            // The counter moves only for columns that are written, so the name list, the
            // placeholder list and the parameters stay in step.
            const std::string name = ":c" + std::to_string(i++);
            names += sql_name(column);
            values += name;
            params.emplace_back(name, undo_detail::json_value(r[column]));
        }
        db.execute(
            "INSERT INTO " + sql_name(table.name) + " (" + names + ") VALUES (" + values + ")",
            params);
    }
}

void restore_updated(Db& db, const JournalTable& table) {
    const auto& keys = table.primary_key;
    for (const auto& u : table.updated) {
        const json before = json::parse(u.before);
        Params params;
        // The key is taken from `before`, yet finds the live row: the journal pairs both states
        // under one row key, so their key columns agree. For the same reason the key columns are
        // left out of the SET list.
        const std::string where = where_key(keys, params, u.before);
        std::string sets;
        int i = 0;
        for (const auto& column : live_columns(db, table.name, before)) {
            if (std::find(keys.begin(), keys.end(), column) != keys.end()) continue;
            if (!sets.empty()) sets += ", ";
            const std::string name = ":c" + std::to_string(i++);
            sets += sql_name(column) + " = " + name;
            params.emplace_back(name, undo_detail::json_value(before[column]));
        }
        // With nothing but key columns left to write there is no SET list, and an UPDATE without
        // one is not valid SQL.
        if (sets.empty()) continue;
        db.execute("UPDATE " + sql_name(table.name) + " SET " + sets + " WHERE " + where, params);
    }
}

void apply_undo(Db& db, const Journal& journal) {
    // Inserted rows go first, which frees the unique values that restored rows may need. The
    // reverse table order removes split rows before their transactions, and transactions before
    // accounts.
    for (auto t = JOURNAL_TABLES.rbegin(); t != JOURNAL_TABLES.rend(); ++t) {
        if (const JournalTable* table = journal.table(*t)) delete_inserted(db, *table);
    }
    // Deleted rows return in forward order, parents ahead of children. Updates follow last, so
    // that a reference set back to a deleted row finds it in place again.
    for (const auto t : JOURNAL_TABLES) {
        if (const JournalTable* table = journal.table(t)) restore_deleted(db, *table);
    }
    for (auto t = JOURNAL_TABLES.rbegin(); t != JOURNAL_TABLES.rend(); ++t) {
        if (const JournalTable* table = journal.table(*t)) restore_updated(db, *table);
    }
}

}  // namespace

/*
** The undo state of a stored journal text. The text's form is checked on a thread of its own
** while the inspection runs on the assumption that it is the journal writer's canonical form, as
** it is unless written by other means; should the check fail, that inspection is set aside and the
** canonical writing of what the text holds is inspected instead. Inspection only reads.
*/
json inspect_stored(Db& db, std::string_view stored, const std::string& status) {
    // The future of an async launch waits in its destructor, so the thread cannot outlive `stored`
    // even when an exception leaves this function early.
    auto canonical =
        std::async(std::launch::async, [stored] { return undo_detail::is_canonical_json(stored); });
    json state;
    bool inspected = false;
    std::exception_ptr refusal;
    try {
        LoadedJournal loaded;
        loaded.status = status;
        loaded.journal.text = stored;
        if (status != "undone") undo_detail::read_journal(loaded.journal);
        state = inspect_loaded(db, loaded);
        inspected = true;
    } catch (const ImportUndoError&) {
        // The refusal is kept rather than thrown: if the text turns out to be of another form, the
        // refusal may come from that form alone and the second reading decides.
        refusal = std::current_exception();
    } catch (const DbError&) {
        refusal = std::current_exception();
    } catch (const json::exception&) {
        // Only text of another form gets here; it is read again below.
    }
    // Waits for the form check. For canonical text the first outcome stands, be it a refusal or a
    // state; a JSON exception left neither, so that case falls through to the second reading,
    // where the same exception can reach the caller.
    if (canonical.get()) {
        if (refusal) std::rethrow_exception(refusal);
        if (inspected) return state;
    }
    LoadedJournal loaded;
    loaded.status = status;
    read_loaded(loaded, stored);
    return inspect_loaded(db, loaded);
}

json inspect_import_undo(Db& db, std::int64_t batch_id) {
    json state;
    with_stored_journal(db, batch_id, [&](std::string_view stored, const std::string& status) {
        // The inspection runs inside the callback because `stored` is a view that ends with it.
        state = inspect_stored(db, stored, status);
    });
    return state;
}

json undo_import_batch(Db& db, std::int64_t batch_id) {
    // An immediate transaction takes the write lock before the inspection, so no other connection
    // can change a row between check and undo. A transaction the caller already opened is taken
    // over, and is committed or rolled back here with whatever it holds.
    if (!db.in_transaction()) db.begin_immediate();
    try {
        // Copied out of its row: the undo rewrites that row.
        std::string stored;
        LoadedJournal loaded;
        with_stored_journal(db, batch_id, [&](std::string_view text, const std::string& status) {
            stored = std::string(text);
            loaded.status = status;
        });
        read_loaded(loaded, stored);
        const json inspection = inspect_loaded(db, loaded);
        if (inspection["status"] == "undone") {
            // Nothing was written here, but the transaction still has to end before returning.
            db.rollback();
            return inspection;
        }
        if (!inspection["eligible"].get<bool>()) {
            throw ImportUndoError(inspection["reason"].get<std::string>());
        }
        // Between the steps of the undo, references may point at rows not yet restored. This moves
        // the foreign key check to the commit; SQLite clears the setting when the transaction
        // ends, so it must be set inside it.
        db.execute("PRAGMA defer_foreign_keys = ON");
        apply_undo(db, loaded.journal);
        // The digest is taken over the canonical text, which differs from the stored bytes if the
        // journal was kept in another form.
        const json summary = {{"version", 1},
                              {"status", "undone"},
                              {"journal_sha256", crypto::sha256_hex(loaded.journal.text)},
                              {"counts",
                               {{"inserted", inspection["inserted"]},
                                {"updated", inspection["updated"]},
                                {"deleted", inspection["deleted"]}}}};
        db.execute(
            "UPDATE import_batch_undo SET journal_json = :summary, status = 'undone', "
            "undone_at = :now WHERE batch_id = :id AND status = 'ready'",
            {{":summary", json_text::canonical(summary)},
             {":now", clock::sql_timestamp(clock::now())},
             {":id", batch_id}});
        // Written after the undo has gone through `audit_log`, and before the commit, so the entry
        // stands or falls with the undo.
        record_audit(db, "import_batch", batch_id, "undone", std::nullopt, inspection);
        db.commit();
    } catch (...) {
        // SQLite may already have ended the transaction itself after some errors, and a rollback
        // without one would raise a second error over the first.
        if (db.in_transaction()) db.rollback();
        throw;
    }
    return undone_state();
}

}  // namespace quorvanta::ledger
