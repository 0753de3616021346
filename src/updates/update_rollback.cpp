/*
 * Settles an applied update, driven by the `state` member of apply-state.json: confirmation turns
 * `awaiting_health` into `confirmed` and drops the rollback copies, while rollback puts back what
 * rollback.json recorded and ends in `rolled_back`. Both entry points resolve the paths, take the
 * operation locks, act, and end the update drain last, so an exception leaves the drain in place.
 * A rollback records its new state only after files, manifest, dependency check and database are
 * done, so one that fails earlier can start again from the same copies.
 */
#include "updates/update_rollback.hpp"

#include <unistd.h>

#include <system_error>

#include "shell/maintenance_lock.hpp"
#include "updates/install_files.hpp"
#include "updates/release_archive.hpp"
#include "updates/release_version.hpp"
#include "updates/update_error.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A member of the wrong type reads like a missing one, so a damaged file gives an empty string and
// no JSON type exception.
std::string text_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the JSON value true counts; 1 or "true" reads as false.
bool is_true(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Compares the files themselves first, so a link to the database matches. When that cannot be
// answered, for instance because the file is gone, the resolved spellings decide.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

// Copies `copy` over `target` through the sibling ".{name}.quorvanta-rollback".
void restore_file(const fs::path& copy, const fs::path& target, mode_t mode) {
    // The sibling lies in the target's own folder, so the rename stays within one file system and
    // replaces the target in one step; a reader finds the old file or the new one, not half of
    // one.
    const fs::path sibling =
        target.parent_path() / ("." + target.filename().string() + ".quorvanta-rollback");
    // An interrupted run may have left a sibling behind; removing one that does not exist is no
    // error.
    fs::remove(sibling);
    copy_with_times(copy, sibling, mode);
    fs::rename(sibling, target);
}

// Two versions name the same release when their normal forms are equal.
bool same_version(const std::string& a, const std::string& b) {
    // Equal texts match without parsing, even when neither is a valid version; otherwise a text
    // that cannot be parsed makes the two differ.
    if (a == b) return true;
    try {
        return parse_version(a) == parse_version(b);
    } catch (const UpdateError&) {
        return false;
    }
}

}  // namespace

std::string rollback_applied_update(const UpdatePaths& paths, const ProgramCheckLimits& limits) {
    const fs::path state_path = paths.in_updates("apply-state.json");
    json state = read_json(state_path);
    const std::string phase = text_member(state, "state");
    // `applying` is included so that an apply that stopped midway is undone too. A finished state
    // gives "none", so a second call after a success changes nothing.
    if (phase != "applying" && phase != "awaiting_health") return "none";

    const std::string name = text_member(state, "rollback");
    // The name comes from a file and is joined to a path that is removed recursively at the end,
    // so it has to be a plain name before any use.
    if (!is_plain_name(name)) throw UpdateError("The update rollback path is invalid.");
    const fs::path folder = paths.in_updates("rollback") / name;
    const json record = read_json(folder / "rollback.json");

    // The database target is checked before anything is restored, so a rollback pointed at
    // another profile changes nothing at all.
    const bool database_backed_up = is_true(record, "database_backed_up");
    if (database_backed_up && !same_file(text_member(record, "database"), paths.database)) {
        throw UpdateError("The rollback database target does not match this installation.");
    }

    const json files = record.contains("files") ? record["files"] : json();
    if (!files.is_array()) throw UpdateError("The rollback file list is invalid.");
    // Each entry is checked just before it is restored. An error at the fifth entry leaves the
    // first four restored, and a new run repeats them from the copies, which are still there.
    for (const json& entry : files) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
            throw UpdateError("The rollback file list is invalid.");
        }
        const std::string relative = safe_relative_path(entry["path"].get<std::string>());
        const fs::path target = paths.root / relative;
        if (is_true(entry, "existed")) {
            const fs::path copy = folder / "files" / relative;
            if (!is_plain_file(copy)) {
                throw UpdateError("The rollback copy is missing for " + relative + ".");
            }
            make_parent_folders(paths.root, relative);
            restore_file(copy, target, mode_for_path(relative));
        } else {
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link is found as well, and the
            // link is removed, not what it points to.
            if (fs::exists(fs::symlink_status(target, ec))) fs::remove(target);
            remove_empty_parents(paths.root, relative);
        }
    }

    const json previous =
        record.contains("previous_manifest") ? record["previous_manifest"] : json::object();
    // An empty or absent previous manifest means there is nothing to put back, so the file is
    // removed and not written as an empty object.
    if (previous.is_object() && !previous.empty()) {
        atomic_json(paths.in_updates("installed-manifest.json"), previous);
    } else {
        fs::remove(paths.in_updates("installed-manifest.json"));
    }

    // This comes after the file loop because the check has to see the restored dependencies.lock,
    // and before the database so that a refusal leaves the database untouched.
    if (is_true(record, "dependencies_changed")) {
        if (!is_plain_file(paths.root / "dependencies.lock")) {
            throw UpdateError("The rollback requirements file is missing.");
        }
        if (!dependencies_available(paths.root, limits)) {
            throw UpdateError(
                "The rollback's locked dependencies could not be verified on this computer.");
        }
    }

    const fs::path backup = folder / "database-before-update.db";
    std::error_code ec;
    if (database_backed_up && is_plain_file(backup) &&
        fs::is_directory(paths.database.parent_path(), ec)) {
        // The -wal and -shm files belong to the database being replaced. Left beside the restored
        // copy, SQLite could apply the old log to it, so they go first.
        for (const char* side : {"-wal", "-shm"}) fs::remove(paths.database.string() + side);
        restore_file(backup, paths.database, 0600);
    }

    // Once this state is written, another call returns "none"; everything that must be repeatable
    // after a failure has to stay above it.
    state["state"] = "rolled_back";
    state["rolled_back_at"] = utc_now();
    atomic_json(state_path, state);
    const fs::path pending = paths.in_updates("pending.json");
    if (fs::exists(fs::symlink_status(pending, ec))) {
        // The copy is written before the original is removed, so an interruption between the two
        // loses no details of the failed release.
        atomic_json(paths.in_updates("failed-pending.json"), read_json(pending));
        fs::remove(pending);
    }
    const std::string from = text_member(state, "from_version");
    const std::string to = text_member(state, "to_version");
    // After a failed update from 1.4.0 to 1.5.0, `installed_version` is 1.4.0 while
    // `available_version` and `blocked_version` are both 1.5.0.
    write_whole_status(
        paths, {{"state", "rolled_back"},
                {"message", "Quorvanta " + to + " did not pass startup checks. Version " + from +
                                " was restored."},
                {"installed_version", from},
                {"available_version", to},
                {"blocked_version", to}});
    fs::remove_all(folder);
    return "rolled_back";
}

std::string confirm_applied_update(const fs::path& root, const fs::path& data,
                                   const Environment& env) {
    const UpdatePaths paths = update_paths(root, data, env);
    const UpdateOperationLocks locks(paths, "software update confirmation");
    const fs::path state_path = paths.in_updates("apply-state.json");
    json state = read_json(state_path);
    std::string result = "none";
    // In any other state, `applying` included, nothing is confirmed and the result stays "none".
    if (text_member(state, "state") == "awaiting_health") {
        const std::string to = text_member(state, "to_version");
        // A mismatch throws while the state is still `awaiting_health`, so the update can still be
        // rolled back.
        if (!same_version(installed_version(paths.root), to)) {
            throw UpdateError("The healthy application version does not match the pending update.");
        }
        state["state"] = "confirmed";
        state["confirmed_at"] = utc_now();
        // The state is recorded before the rollback folder is removed; the other way round, an
        // interruption could leave an update awaiting health whose copies are gone.
        atomic_json(state_path, state);
        fs::remove(paths.in_updates("pending.json"));
        const std::string name = text_member(state, "rollback");
        // The update is already confirmed here, so an unusable name only skips the removal.
        if (is_plain_name(name)) fs::remove_all(paths.in_updates("rollback") / name);
        write_whole_status(paths, {{"state", "up_to_date"},
                                   {"message", "Quorvanta " + to + " is installed and healthy."},
                                   {"installed_version", to},
                                   {"available_version", nullptr},
                                   {"last_checked_at", utc_now()}});
        result = "confirmed";
    }
    end_update_drain_unless_restore(paths);
    return result;
}

std::string rollback_unconfirmed_update(const fs::path& root, const fs::path& data,
                                        const Environment& env, const ProgramCheckLimits& limits) {
    const UpdatePaths paths = update_paths(root, data, env);
    const UpdateOperationLocks locks(paths, "software rollback");
    const std::string result = rollback_applied_update(paths, limits);
    end_update_drain_unless_restore(paths);
    return result;
}

}  // namespace quorvanta::updates
