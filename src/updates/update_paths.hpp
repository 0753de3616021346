#pragma once
/// What the update bootstrap's entry points work on: the installation and data folders they are
/// given, the files found from them, the installed version, and the locks each entry point holds.

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "shell/maintenance_lock.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {

/// The resolved places of one installation and its data folder.
struct UpdatePaths {
    std::filesystem::path root;        ///< the installation
    std::filesystem::path data;        ///< the data folder
    std::filesystem::path updates;     ///< always `updates` in the data folder
    std::filesystem::path lock;        ///< FINANCE_MAINTENANCE_LOCK_PATH, else maintenance.lock
    std::filesystem::path database;    ///< FINANCE_DATABASE, else finance.db in the data folder
    std::filesystem::path public_key;  ///< FINANCE_UPDATE_PUBLIC_KEY_PATH, else the root's key

    std::filesystem::path in_updates(std::string_view name) const { return updates / name; }
    /// A configuration naming the updates folder and `version` as the running version, for the
    /// shared state-file functions.
    Config state_config(const std::string& version) const;
};

/*
** Resolves `root` and `data` and finds the other places from `env`. Throws UpdateError "The
** updater received unsafe project or data paths." unless the two differ, neither is the root of
** its file system, and the installation holds the server entry `app` and the folder
** `quorvanta_app`.
*/
UpdatePaths update_paths(const std::filesystem::path& root, const std::filesystem::path& data,
                         const Environment& env);

/*
** The version the installation's `quorvanta_version` names. Throws UpdateError "The installed
** Quorvanta version file could not be read." or "The installed Quorvanta version file is
** invalid."
*/
std::string installed_version(const std::filesystem::path& root);

/// The locks of an apply, confirmation or rollback, taken in this order and held for the whole
/// operation: the process's update mutex, the maintenance lease (waiting, passing the update
/// drain) named `operation`, and the update lock of the updates folder.
class UpdateOperationLocks {
public:
    UpdateOperationLocks(const UpdatePaths& paths, std::string_view operation);

private:
    std::lock_guard<std::mutex> mutex_;
    shell::MaintenanceLease lease_;
    UpdateLock update_lock_;
};

/// Ends the update drain unless the marker holds a queued restore's drain.
void end_update_drain_unless_restore(const UpdatePaths& paths);

/// Writes status.json whole: `members` with the schema.
void write_whole_status(const UpdatePaths& paths, nlohmann::json members);

}  // namespace quorvanta::updates
