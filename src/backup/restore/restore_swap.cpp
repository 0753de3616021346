/*
 * Swaps live data for a staged copy by renames, with a JSON journal beside the rollback folder
 * recording how far it got. `_replace_data` writes the journal as "swapping", does the renames and
 * rewrites it as "swapped"; a failure it catches is undone from flags held in memory. After a
 * process death those flags are gone, so `recover_interrupted_swaps` works from the journal and
 * the disk alone. Recovery finds a journal only when it lies directly in a "restore-" folder of
 * the work directory, so `rollback` has to be a direct child of such a folder.
 */
#include "backup/restore/restore_swap.hpp"

#include <string>
#include <vector>

#include "backup/local_backup.hpp"
#include "backup/restore/swap_observer.hpp"
#include "core/json_text.hpp"
#include "core/posix_file.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INCOMPLETE_ROLLBACK =
    "Automatic rollback was incomplete; Quorvanta will remain stopped and preserve its recovery "
    "workspace. ";

// Does not follow links, so a symlink whose target is missing still counts as present and is moved
// like a file.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A rollback folder `restore-a/old` gives `restore-a/swap-journal.json`, the place where recovery
// looks for it.
fs::path journal_path(const fs::path& rollback) {
    return rollback.parent_path() / SWAP_JOURNAL_FILENAME;
}

void write_journal(const fs::path& path, const nlohmann::json& journal) {
    // The swap's safety depends on the journal surviving a power loss before the first rename.
    posix_file::replace_file(
        path, json_text::state_file(journal),
        {.temporary_name = std::nullopt, .folder_flush = posix_file::FlushFailure::raise});
}

// One atomic rename, made durable in both folders.
void move(const fs::path& from, const fs::path& to) {
    // A rename works only within one file system; across two it throws, so staged, rollback and
    // live paths must share one.
    fs::rename(from, to);
    // The target folder is flushed first, so the new name is on disk before the removal of the old
    // one is forced out.
    posix_file::flush_directory(to.parent_path(), posix_file::FlushFailure::raise);
    if (from.parent_path() != to.parent_path()) {
        posix_file::flush_directory(from.parent_path(), posix_file::FlushFailure::raise);
    }
}

// For `finance.db` these are `finance.db-wal` and `finance.db-shm`. The -wal file can hold
// committed transactions that the main file lacks, so it has to travel with its database.
std::vector<std::string> companion_names(const fs::path& database) {
    const std::string name = database.filename().string();
    return {name + "-wal", name + "-shm"};
}

// Puts the live files back after a swap stopped part way. Each step looks at what is on disk, so
// running it again after a crash during recovery carries on where it stopped. A restored file
// that is in the way goes back into `staged`, never deleted.
void roll_back_from_disk(const nlohmann::json& journal) {
    const fs::path database = journal.at("database").get<std::string>();
    const fs::path receipt_dir = journal.at("receipt_dir").get<std::string>();
    const fs::path staged = journal.at("staged").get<std::string>();
    const fs::path rollback = journal.at("rollback").get<std::string>();
    // A journal without these flags is read as "there were live files", so a live file with no
    // saved copy is taken for the original and left alone.
    const bool had_database = journal.value("had_database", true);
    const bool had_receipts = journal.value("had_receipts", true);

    // The saved copy decides. While it exists, whatever is at the live path is not the original
    // and has to make way. Once it is gone, the original was either never moved or is already
    // back, so the live path is left as it is. The exception is a path that was empty before the
    // swap: a file there with no copy left in `staged` is the restored one and goes back.
    const auto put_back = [&](const fs::path& live, const fs::path& saved,
                              const fs::path& staged_copy, bool had_live) {
        if (present(saved)) {
            if (present(live)) {
                if (!present(staged_copy)) {
                    move(live, staged_copy);
                } else {
                    fs::remove_all(live);
                }
            }
            if (live.has_parent_path()) fs::create_directories(live.parent_path());
            move(saved, live);
        } else if (!had_live && present(live) && !present(staged_copy)) {
            move(live, staged_copy);
        }
    };
    put_back(database, rollback / "finance.db", staged / "finance.db", had_database);
    // The swap installs no companions of its own, so these need no staged counterpart; one already
    // put back is no longer in `rollback` and is skipped.
    for (const std::string& name : companion_names(database)) {
        if (present(rollback / name)) move(rollback / name, database.parent_path() / name);
    }
    put_back(receipt_dir, rollback / "receipts", staged / "receipts", had_receipts);
}

}  // namespace

void _replace_data(const fs::path& staged, const fs::path& database, const fs::path& receipt_dir,
                   const fs::path& rollback, const nlohmann::json& completion,
                   const SwapStepHook& after_step) {
    const auto step = [&](std::string_view name) {
        observe_swap_step(name);
        if (after_step) after_step(name);
    };
    fs::create_directories(rollback);
    // What existed is recorded before any rename, because afterwards the disk alone cannot tell
    // "moved aside" from "never there".
    nlohmann::json journal = {{"format", SWAP_JOURNAL_FORMAT},
                              {"version", 1},
                              {"state", SWAP_SWAPPING},
                              {"database", database.string()},
                              {"receipt_dir", receipt_dir.string()},
                              {"staged", staged.string()},
                              {"rollback", rollback.string()},
                              {"had_database", present(database)},
                              {"had_receipts", present(receipt_dir)},
                              {"completion", completion}};
    write_journal(journal_path(rollback), journal);
    posix_file::flush_directory(rollback.parent_path(), posix_file::FlushFailure::raise);

    // The undo below covers only the moves marked here. Each mark is made after `move` returns and
    // before `step` runs, so a hook that throws after moving the original database still gets that
    // move undone.
    bool database_moved = false, receipts_moved = false, new_database = false;
    std::vector<std::string> companions_moved;
    try {
        if (present(database)) {
            move(database, rollback / "finance.db");
            database_moved = true;
            step("database moved aside");
        }
        // The old companions must be gone before the new database takes the name, or SQLite could
        // read the old -wal as belonging to it.
        for (const std::string& name : companion_names(database)) {
            const fs::path companion = database.parent_path() / name;
            if (!present(companion)) continue;
            move(companion, rollback / name);
            companions_moved.push_back(name);
            step(name + " moved aside");
        }
        if (present(receipt_dir)) {
            move(receipt_dir, rollback / "receipts");
            receipts_moved = true;
            step("receipts moved aside");
        }
        // On a profile that had no data yet these folders may not exist; a bare file name has no
        // parent to create.
        if (database.has_parent_path()) fs::create_directories(database.parent_path());
        if (receipt_dir.has_parent_path()) fs::create_directories(receipt_dir.parent_path());
        move(staged / "finance.db", database);
        new_database = true;
        step("database installed");
        move(staged / "receipts", receipt_dir);
        step("receipts installed");
    } catch (const std::exception& failure) {
        std::vector<std::string> failed;
        // Runs one undo step and notes its failure instead of passing it on, so the later steps
        // still get their turn.
        const auto attempt = [&](const std::string& name, const std::function<void()>& undo) {
            try {
                undo();
            } catch (const std::exception& e) {
                failed.push_back(name + ": " + e.what());
            }
        };
        // The restored database is deleted here, whereas recovery after a crash moves it back into
        // `staged`. It has to go before the original returns to the same name.
        if (new_database) attempt("remove recovered database", [&] { fs::remove(database); });
        if (database_moved) {
            attempt("restore original database", [&] { move(rollback / "finance.db", database); });
        }
        if (receipts_moved) {
            attempt("restore original receipts", [&] { move(rollback / "receipts", receipt_dir); });
        }
        for (const std::string& name : companions_moved) {
            attempt("restore " + name,
                    [&] { move(rollback / name, database.parent_path() / name); });
        }
        // The journal is kept in this case and still says "swapping", so the next start tries the
        // rollback again from disk. Two failed steps a and b are reported as "a; b" after the
        // fixed sentence.
        if (!failed.empty()) {
            std::string message(INCOMPLETE_ROLLBACK);
            for (std::size_t i = 0; i < failed.size(); ++i) {
                message += (i ? "; " : "") + failed[i];
            }
            throw RestoreRollbackError(message);
        }
        // Put back whole: the journal no longer describes a swap in progress.
        std::error_code ignored;
        // An error from this removal is dropped so that the caller gets the failure that stopped
        // the swap.
        fs::remove(journal_path(rollback), ignored);
        throw;
    }
    // This is outside the `try`: a failure from here on leaves the new files in place, and the
    // next start goes by the state it finds in the journal.
    journal["state"] = SWAP_SWAPPED;
    write_journal(journal_path(rollback), journal);
    step("swap recorded");
}

// Any entry with the prefix counts, even a plain file, while recovery takes only real folders. A
// work directory that is missing or cannot be listed gives false.
bool has_restore_workspaces(const fs::path& work_dir) {
    std::error_code ec;
    fs::directory_iterator it(work_dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (it->path().filename().string().starts_with("restore-")) return true;
    }
    return false;
}

SwapRecovery recover_interrupted_swaps(
    const fs::path& work_dir, const std::function<void(const nlohmann::json& completion)>& finish) {
    SwapRecovery done;
    std::error_code ec;
    std::vector<fs::path> workspaces;
    // The workspaces are collected first because the loop below deletes them, which would disturb
    // a listing in progress. Links to folders are not followed, and a missing work directory
    // leaves every count at zero.
    for (fs::directory_iterator it(work_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::file_status status = fs::symlink_status(it->path(), ec);
        if (!ec && fs::is_directory(status) &&
            it->path().filename().string().starts_with("restore-")) {
            workspaces.push_back(it->path());
        }
    }
    for (const fs::path& workspace : workspaces) {
        const fs::path journal_file = workspace / SWAP_JOURNAL_FILENAME;
        if (present(journal_file)) {
            const nlohmann::json journal = read_backup_state_file(journal_file);
            // A missing format is refused like a wrong one. The throw also ends the whole
            // recovery, so workspaces later in the list stay untouched until the next start.
            if (journal.value("format", "") != SWAP_JOURNAL_FORMAT) {
                // A workspace must never be removed while it may hold the only old copy.
                throw RestoreRollbackError(std::string(INCOMPLETE_ROLLBACK) +
                                           "unreadable swap journal: " + journal_file.string());
            }
            if (journal.value("state", "") == SWAP_SWAPPED) {
                // Runs before the workspace is removed, so a crash in between makes the next start
                // call `finish` again with the same completion; it must tolerate the repeat. If it
                // throws, the workspace stays.
                if (finish) finish(journal.value("completion", nlohmann::json::object()));
                ++done.finished;
            } else {
                try {
                    roll_back_from_disk(journal);
                } catch (const std::exception& e) {
                    throw RestoreRollbackError(std::string(INCOMPLETE_ROLLBACK) +
                                               "roll back interrupted restore: " + e.what());
                }
                ++done.rolled_back;
            }
        } else {
            // The journal is written before the first rename, so without one either no live file
            // was moved or a failed swap was put back whole.
            ++done.swept;
        }
        std::error_code ignored;
        fs::remove_all(workspace, ignored);
    }
    if (!workspaces.empty()) {
        posix_file::flush_directory(work_dir, posix_file::FlushFailure::ignore);
    }
    return done;
}

}  // namespace quorvanta::backup
