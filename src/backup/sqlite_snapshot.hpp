#pragma once
/// Consistent copies of a profile database made with SQLite's online backup, and the checks that
/// every copy and every database from outside must pass before anything reads it.

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::backup {

/*
** Copies the database file `source` to `destination` with SQLite's online backup (consistent
** while other connections write), through `<destination>.partial`, which is renamed onto the
** destination once the copy passed its integrity and foreign-key checks. The copy is a
** self-contained file with a rollback journal. Throws BackupError "SQLite database not found:
** {source}", "SQLite integrity check failed: {integrity}" or "SQLite foreign-key check found
** {count} error(s)"; DbError when SQLite fails. A failed partial file is left to the caller.
*/
void create_verified_backup(const std::filesystem::path& source,
                            const std::filesystem::path& destination);

/*
** Opens a database that did not come from this profile (a bundle's copy) read-only, in SQLite's
** defensive mode with trusted_schema off, and runs check_database_integrity on it before anything
** else reads it. Throws BackupError with the check's sentence; DbError when it cannot be opened.
*/
std::unique_ptr<Db> open_untrusted_database(const std::filesystem::path& path);

/*
** PRAGMA integrity_check must answer "ok" and PRAGMA foreign_key_check must find nothing.
** Throws BackupError "SQLite integrity check failed: {integrity}" (the check's messages joined by
** "; ") or "SQLite foreign-key check found {count} error(s)".
*/
void check_database_integrity(Db& db);

/// True when the database has a table of that name.
bool has_table(Db& db, std::string_view table);

/// `<path>.partial`, the name a file has until it is complete.
std::filesystem::path partial_path(const std::filesystem::path& path);

}  // namespace quorvanta::backup
