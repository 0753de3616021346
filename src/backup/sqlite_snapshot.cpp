/*
 * Copies a live SQLite database and gives the copy its final name only after it has passed its
 * checks. `create_verified_backup` copies over two raw handles, closes them, reopens the partial
 * file through `Db` for `check_database_integrity`, and renames last, so an older file at the
 * destination stays until a good one replaces it. `open_untrusted_database` puts a database from
 * outside through the same check before handing it out.
 */
#include "backup/sqlite_snapshot.hpp"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "backup/bundle_format.hpp"
#include "core/errors.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

// A raw connection closed on every path; the online backup works on raw handles.
class Handle {
public:
    Handle(const fs::path& path, int flags) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually returns a handle even when opening fails, and the destructor does not
            // run for a constructor that throws, so it is closed here. The message is copied first
            // because it belongs to the handle.
            const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw DbError(rc, "could not open " + path.string() + ": " + message);
        }
        sqlite3_extended_result_codes(db_, 1);
        // Calls on this connection wait up to 5000 ms for a lock before they report busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Handle() { sqlite3_close_v2(db_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    sqlite3* get() const { return db_; }
    // Reads the connection's latest error, so it must be called before anything else uses that
    // connection.
    [[noreturn]] void fail(const char* what) const {
        throw DbError(sqlite3_extended_errcode(db_),
                      std::string(what) + ": " + sqlite3_errmsg(db_));
    }
    void execute(const char* sql) const {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
    }

private:
    sqlite3* db_ = nullptr;
};

// Copies every page of `from` into `to`, retrying while another connection holds a lock.
void copy_online(const Handle& from, const Handle& to) {
    // SQLite stores the errors of a backup on the destination connection, which is why both
    // failures are raised through `to`.
    sqlite3_backup* copy = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (!copy) to.fail("online backup");
    int rc;
    do {
        // -1 asks for all remaining pages in one step. Busy and locked are passing states, tried
        // again after 20 ms; any other error ends the loop.
        rc = sqlite3_backup_step(copy, -1);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    sqlite3_backup_finish(copy);
    if (rc != SQLITE_DONE) to.fail("online backup");
}

}  // namespace

// Adds to the whole name, so `a.db` becomes `a.db.partial` in the same folder, where the final
// rename stays within one file system.
fs::path partial_path(const fs::path& path) {
    fs::path partial = path;
    partial += ".partial";
    return partial;
}

bool has_table(Db& db, std::string_view table) {
    return db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = :name",
                     {{":name", table}})
               .as_int() > 0;
}

// A sound database gives the single row "ok"; otherwise there is a row for each problem, and rows
// "a" and "b" become "a; b". Foreign keys need their own query, because the integrity check does
// not cover them.
void check_database_integrity(Db& db) {
    std::string integrity;
    for (const Row& row : db.query("PRAGMA integrity_check")) {
        if (!integrity.empty()) integrity += "; ";
        integrity += row[0].as_text();
    }
    if (integrity != "ok") throw BackupError("SQLite integrity check failed: " + integrity);
    const std::size_t violations = db.query("PRAGMA foreign_key_check").size();
    if (violations > 0) {
        throw BackupError("SQLite foreign-key check found " + std::to_string(violations) +
                          " error(s)");
    }
}

std::unique_ptr<Db> open_untrusted_database(const fs::path& path) {
    auto db = Db::open(path, {.create_parent = false, .read_only = true, .defensive = true});
    check_database_integrity(*db);
    return db;
}

void create_verified_backup(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined gives false and ends in the
    // same BackupError as a missing one.
    if (!fs::is_regular_file(source, ec)) {
        throw BackupError("SQLite database not found: " + source.string());
    }
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    const fs::path partial = partial_path(destination);
    // Clears what an earlier failed run left, so the copy starts from a new file; removing a
    // missing file is no error.
    fs::remove(partial);
    {
        // Both raw handles close at the end of this block, before the file is opened again for
        // checking.
        const Handle from(source, SQLITE_OPEN_READONLY);
        const Handle to(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        copy_online(from, to);
        // A copy of a write-ahead-log profile would need a log beside it; this one stands alone.
        to.execute("PRAGMA journal_mode = DELETE");
    }
    {
        // This connection also closes before the rename, so nothing holds the file under its old
        // name.
        auto copy = Db::open(partial, {.create_parent = false, .read_only = true});
        check_database_integrity(*copy);
    }
    fs::rename(partial, destination);
}

}  // namespace quorvanta::backup
