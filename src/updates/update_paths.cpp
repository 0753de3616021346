/*
 * Turns the two folders an entry point is given into one checked UpdatePaths, and supplies what
 * works on it: the installed version, the operation locks, the end of the drain and the whole-file
 * status write. The order matters, because the locks are opened at places derived from the paths:
 * update_paths runs first and can refuse before anything is locked or written.
 * UpdateOperationLocks is constructed next, and the drain is ended while those locks are still
 * held.
 */
#include "updates/update_paths.hpp"

#include "core/text.hpp"
#include "shell/version_file.hpp"
#include "updates/update_error.hpp"

namespace quorvanta::updates {

namespace {

namespace fs = std::filesystem;

std::string env_or(const Environment& env, const std::string& name, const std::string& fallback) {
    const auto it = env.find(name);
    return it == env.end() ? fallback : it->second;
}

// weakly_canonical accepts a path whose tail does not exist and resolves links in the part that
// does, so two spellings of one folder compare equal later on.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) throw UpdateError("The updater received unsafe project or data paths.");
    // Without a trailing separator, so that the root of a file system is seen as such.
    if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
    return out;
}

}  // namespace

Config UpdatePaths::state_config(const std::string& version) const {
    Config config;
    config.set("UPDATE_DIR", updates.string());
    config.set("APPLICATION_VERSION", version);
    return config;
}

UpdatePaths update_paths(const fs::path& root, const fs::path& data, const Environment& env) {
    const char* unsafe = "The updater received unsafe project or data paths.";
    if (root.empty() || data.empty()) throw UpdateError(unsafe);
    UpdatePaths paths;
    paths.root = resolved(root);
    paths.data = resolved(data);
    std::error_code ec;
    // With `ec`, a file test that fails counts as false, so an installation that cannot be
    // examined gets the same refusal as an incomplete one.
    if (paths.root == paths.data || paths.root == paths.root.root_path() ||
        paths.data == paths.data.root_path() || !fs::is_regular_file(paths.root / "app", ec) ||
        !fs::is_directory(paths.root / "quorvanta_app", ec)) {
        throw UpdateError(unsafe);
    }
    paths.updates = paths.data / "updates";
    // A variable set to the empty string counts as unset. Only the key path is trimmed, so blanks
    // alone also select its default.
    const std::string lock = env_or(env, "FINANCE_MAINTENANCE_LOCK_PATH", "");
    paths.lock = lock.empty() ? paths.data / "maintenance.lock" : fs::path(lock);
    const std::string database = env_or(env, "FINANCE_DATABASE", "");
    paths.database = database.empty() ? paths.data / "finance.db" : fs::path(database);
    const std::string key = text::trim(env_or(env, "FINANCE_UPDATE_PUBLIC_KEY_PATH", ""));
    paths.public_key = key.empty() ? paths.root / "release-public-key.pem" : fs::path(key);
    return paths;
}

std::string installed_version(const fs::path& root) {
    const shell::VersionFileRead read = shell::read_version_file(root / shell::VERSION_FILENAME);
    switch (read.outcome) {
        case shell::VersionFileRead::Outcome::ok:
            return read.version;
        case shell::VersionFileRead::Outcome::invalid:
            throw UpdateError("The installed Quorvanta version file is invalid.");
        case shell::VersionFileRead::Outcome::unreadable:
            break;
    }
    throw UpdateError("The installed Quorvanta version file could not be read.");
}

// The members are released in reverse order, the mutex last; if a later one throws, those already
// taken are released.
UpdateOperationLocks::UpdateOperationLocks(const UpdatePaths& paths, std::string_view operation)
    : mutex_(update_mutex()),
      lease_(shell::exclusive_maintenance(paths.lock, operation, true, shell::DrainPass::any)),
      update_lock_(paths.updates) {}

void end_update_drain_unless_restore(const UpdatePaths& paths) {
    if (shell::maintenance_drain_state(paths.lock) != shell::DRAIN_AWAITING_RESTORE) {
        shell::end_update_drain(paths.lock);
    }
}

// Unlike write_status this keeps nothing of the old file, so a `blocked_version` from an earlier
// rollback is gone after a confirmation.
void write_whole_status(const UpdatePaths& paths, nlohmann::json members) {
    members["schema"] = UPDATE_SCHEMA;
    atomic_json(paths.in_updates("status.json"), members);
}

}  // namespace quorvanta::updates
