/*
 * Moves a staged release into the installation in an order that a later start can recover from.
 * After the locks and the check for a queued restore, the staged tree is verified again, the old
 * files and database are copied aside, and only then are installed files removed and replaced.
 * apply-state.json links one run to the next: `applying` means an earlier run stopped partway and
 * has to be rolled back, `awaiting_health` that the files are in place. rollback.json must
 * therefore be written before that state, and the state before the first installed file changes.
 */
#include "updates/update_apply.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "shell/maintenance_lock.hpp"
#include "shell/version_file.hpp"
#include "updates/install_files.hpp"
#include "updates/release_archive.hpp"
#include "updates/release_version.hpp"
#include "updates/update_error.hpp"
#include "updates/update_paths.hpp"
#include "updates/update_rollback.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* NOT_NEWER = "The staged update is not newer than this installation.";

// A missing member and one of another type both read as empty text, so callers refuse the two with
// a single test.
std::string text_member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The staged update, verified again from the files on disk.
struct StagedUpdate {
    json pending;
    fs::path folder;
    json manifest;
    std::string version;
    std::vector<ManifestFile> files;
};

// Trust is built in steps: the signature covers the manifest, the manifest's digests cover the
// files, and the version must be newer than `running`. pending.json is not covered by the
// signature, so it only names the folder and must agree with the manifest about the version.
StagedUpdate verify_staged(const UpdatePaths& paths, const std::string& running) {
    StagedUpdate staged;
    staged.pending = read_json(paths.in_updates("pending.json"));
    const std::string stage = text_member(staged.pending, "stage");
    // Checked before the name becomes part of a path, because everything below is read from that
    // folder.
    if (!is_plain_name(stage)) {
        throw UpdateError("The pending update does not identify a safe staging directory.");
    }
    staged.folder = paths.in_updates("staged") / stage;
    const fs::path manifest_path = staged.folder / MANIFEST_NAME;
    const fs::path signature_path = staged.folder / SIGNATURE_NAME;
    if (!is_plain_file(manifest_path) || !is_plain_file(signature_path)) {
        throw UpdateError("The staged update signature is missing.");
    }
    // Read past the limits, a signature of the wrong size fails its verification.
    const std::string signature = read_state_bytes(signature_path, 65);
    const std::string manifest_bytes = read_state_bytes(manifest_path, MANIFEST_LIMIT);
    // The signature is checked over the raw bytes, and the same string is parsed afterwards. No
    // manifest member is used before it holds, and a change on disk in between has no effect.
    verify_manifest_signature(manifest_bytes, signature, paths.public_key);
    staged.manifest = parse_state_object(manifest_bytes, MANIFEST_NAME);

    const json& manifest = staged.manifest;
    const std::string version = text_member(manifest, "version");
    bool newer = false;
    // A malformed version in the manifest, in pending.json or in `running` makes parse_version
    // throw, which ends in the same refusal as an older release. A missing schema or product reads
    // as null and simply compares unequal.
    try {
        const ReleaseVersion release = parse_version(version);
        newer = staged.pending.value("schema", json()) == json(UPDATE_SCHEMA) &&
                manifest.value("schema", json()) == json(UPDATE_SCHEMA) &&
                manifest.value("product", json()) == json("quorvanta") &&
                parse_version(text_member(staged.pending, "version")) == release &&
                release > parse_version(running);
        staged.version = release.text();
    } catch (const UpdateError&) {
        newer = false;
    }
    if (!newer) throw UpdateError(NOT_NEWER);

    const json files = manifest.contains("files") ? manifest["files"] : json();
    if (!files.is_array()) throw UpdateError("The staged update manifest is invalid.");
    std::set<std::string> listed;
    for (const json& entry : files) {
        if (!entry.is_object()) throw UpdateError("The staged update manifest is invalid.");
        const std::string relative = safe_relative_path(text_member(entry, "path"));
        const std::string digest = text_member(entry, "sha256");
        // Only lower-case digits pass, so a digest written in upper case is refused as invalid
        // before the file is hashed.
        const bool hex =
            digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
        const fs::path file = staged.folder / relative;
        if (!hex || !is_plain_file(file)) {
            throw UpdateError("A staged update file is missing or invalid.");
        }
        if (file_sha256(file) != digest) {
            throw UpdateError("A staged update file changed after verification: " + relative + ".");
        }
        listed.insert(relative);
        staged.files.push_back({relative, digest});
    }
    // The loop above proves that the listed files are intact; this proves that the list itself
    // leaves out nothing the installation needs.
    for (const std::string& required : required_files()) {
        if (!listed.contains(required)) throw UpdateError("The staged update is incomplete.");
    }
    return staged;
}

// The staged programs must run here, and the staged version file must name the manifest's
// version: a release is never installed to run as a version it does not say it is.
void self_check(const StagedUpdate& staged, const ProgramCheckLimits& limits) {
    const shell::VersionFileRead read =
        shell::read_version_file(staged.folder / shell::VERSION_FILENAME);
    bool matches = false;
    if (read.outcome == shell::VersionFileRead::Outcome::ok) {
        try {
            // Compared as normal text, which is stricter than comparing versions: "1.2" in the
            // version file does not match "1.2.0" in the manifest.
            matches = parse_version(read.version).text() == staged.version;
        } catch (const UpdateError&) {
            matches = false;
        }
    }
    if (!matches) throw UpdateError("The staged update failed syntax validation.");
    self_check_tree(staged.folder, limits);
}

// A staged update that fails its checks again here is moved aside with the reason in the
// status file, so it neither blocks later downloads nor fails every start.
void set_aside(const UpdatePaths& paths, const std::string& running, const std::string& sentence) {
    const fs::path pending = paths.in_updates("pending.json");
    json record;
    try {
        record = read_json(pending);
    } catch (const UpdateError&) {
        record = json::object();
    }
    // The copy is written before pending.json is removed, so a crash between the two leaves the
    // update pending and the next start goes through this again. An unreadable pending.json is
    // recorded as an empty object and removed all the same.
    atomic_json(paths.in_updates("failed-pending.json"), record);
    fs::remove(pending);
    write_status(paths.state_config(running), {{"state", "error"}, {"message", sentence}});
}

void checkpoint(const ApplyOptions& options, std::string_view step) {
    if (options.checkpoint) options.checkpoint(step);
}

// Lists the paths the current release occupies. The manifest kept by the last apply is used when
// there is one; otherwise managed_files supplies the list and `previous_manifest` stays an empty
// object, which is what rollback.json then records.
std::vector<std::string> previous_paths(const UpdatePaths& paths, json& previous_manifest) {
    const fs::path installed = paths.in_updates("installed-manifest.json");
    previous_manifest = json::object();
    if (!is_plain_file(installed)) return managed_files(paths.root);
    previous_manifest = read_json(installed);
    std::vector<std::string> out;
    const json files = previous_manifest.contains("files") ? previous_manifest["files"] : json();
    if (files.is_array()) {
        for (const json& entry : files) {
            // Checked again although the manifest was accepted once, because the caller removes
            // files under the root by these paths.
            if (entry.is_object()) out.push_back(safe_relative_path(text_member(entry, "path")));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Copies the staged file over the installed one through the sibling ".{name}.quorvanta-update",
// checked against the manifest before the rename.
void install_file(const UpdatePaths& paths, const StagedUpdate& staged, const ManifestFile& file) {
    make_parent_folders(paths.root, file.path);
    const fs::path target = paths.root / file.path;
    const fs::path sibling =
        target.parent_path() / ("." + target.filename().string() + ".quorvanta-update");
    // A sibling left by an interrupted run is cleared first.
    fs::remove(sibling);
    copy_with_times(staged.folder / file.path, sibling, mode_for_path(file.path));
    // The copy is hashed while it is still the sibling, so a damaged copy never takes the
    // installed name. The rename stays within one folder and replaces the target in one step: a
    // crash leaves either the old file or the new one, not a mixture.
    if (file_sha256(sibling) != file.sha256) {
        fs::remove(sibling);
        throw UpdateError("The copied update file failed verification: " + file.path + ".");
    }
    fs::rename(sibling, target);
}

std::string inner_apply(const UpdatePaths& paths, const ApplyOptions& options) {
    const fs::path pending = paths.in_updates("pending.json");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(pending, ec))) return "none";
    const fs::path state_path = paths.in_updates("apply-state.json");
    // The recorded state is looked at before any verification. After a finished apply the staged
    // release is no longer newer than the installed one, so verifying first would refuse it and
    // move it aside while its health check is still due.
    const std::string phase = text_member(read_json(state_path), "state");
    if (phase == "awaiting_health") return "awaiting_health";
    if (phase == "applying") return rollback_applied_update(paths, options.limits);

    const std::string running = installed_version(paths.root);
    StagedUpdate staged;
    // Nothing installed has changed yet, so a refusal needs no rollback. Only an UpdateError moves
    // the update aside; any other exception leaves pending.json where it is for the next start.
    try {
        staged = verify_staged(paths, running);
        self_check(staged, options.limits);
    } catch (const UpdateError& error) {
        set_aside(paths, running, error.what());
        throw;
    }
    const fs::path staged_lock = staged.folder / "dependencies.lock";
    const fs::path installed_lock = paths.root / "dependencies.lock";
    // Without an installed dependencies.lock there is nothing to compare with, and the dependency
    // check further down is skipped.
    const bool dependencies_changed =
        is_plain_file(installed_lock) && file_sha256(installed_lock) != file_sha256(staged_lock);

    // The rollback set: every path of the previous release and of this one.
    json previous_manifest;
    const std::vector<std::string> previous = previous_paths(paths, previous_manifest);
    // With a and b installed and b and c incoming, the set holds a, b and c: a will be removed, b
    // replaced and c added, and undoing the update has to account for all three.
    std::set<std::string> affected(previous.begin(), previous.end());
    std::set<std::string> incoming;
    for (const ManifestFile& file : staged.files) {
        affected.insert(file.path);
        incoming.insert(file.path);
    }
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    // The time gives a second attempt at the same update a folder of its own. A folder left under
    // the very same name is emptied first, so old copies do not mix with new ones.
    const std::string name = running + "-to-" + staged.version + "-" + std::to_string(seconds);
    const fs::path folder = paths.in_updates("rollback") / name;
    fs::remove_all(folder);
    make_private_folder(folder / "files");

    // Until rollback.json is on disk no installed file has been touched, so an earlier failure is
    // passed on without a rollback.
    bool recorded = false;
    try {
        json entries = json::array();
        for (const std::string& relative : affected) {
            const fs::path current = paths.root / relative;
            const bool existed = is_plain_file(current);
            // The entry is written even for a path that does not exist yet. That is how a file
            // this release adds is told apart from one with a saved copy.
            entries.push_back({{"path", relative}, {"existed", existed}});
            if (!existed) continue;
            make_parent_folders(folder / "files", relative);
            copy_with_times(current, folder / "files" / relative, 0600);
        }
        const bool database_exists = is_plain_file(paths.database);
        if (database_exists) {
            backup_database(paths.database, folder / "database-before-update.db");
        }
        checkpoint(options, "backed_up");
        atomic_json(folder / "rollback.json", {{"schema", UPDATE_SCHEMA},
                                               {"from_version", running},
                                               {"to_version", staged.version},
                                               {"created_at", utc_now()},
                                               {"files", entries},
                                               {"previous_manifest", previous_manifest},
                                               {"database", paths.database.string()},
                                               {"database_backed_up", database_exists},
                                               {"dependencies_changed", dependencies_changed}});
        recorded = true;
        json state = {{"schema", UPDATE_SCHEMA}, {"state", "applying"},
                      {"from_version", running}, {"to_version", staged.version},
                      {"rollback", name},        {"applied_at", utc_now()}};
        // From here on a crash is seen by the next start as `applying`, and the `rollback` member
        // names the folder to restore from.
        atomic_json(state_path, state);
        checkpoint(options, "applying");

        // Asked before the first removal. As rollback.json is already recorded, a refusal here
        // still goes through the rollback below.
        if (dependencies_changed && !dependencies_available(staged.folder, options.limits)) {
            throw UpdateError(
                "The update's locked dependencies could not be verified on this computer.");
        }
        // Only paths the new release no longer carries are removed. Shared paths stay in place
        // until install_file renames the new file over them.
        for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
            if (incoming.contains(*it)) continue;
            fs::remove(paths.root / *it);
            remove_empty_parents(paths.root, *it);
        }
        checkpoint(options, "removed");
        bool first = true;
        for (const ManifestFile& file : staged.files) {
            install_file(paths, staged, file);
            if (first) checkpoint(options, "copied_one");
            first = false;
        }
        checkpoint(options, "copied");
        // Written once every file is in place and before the state changes. A crash between the
        // two writes still reads as `applying`, and rollback.json holds the manifest that was
        // replaced.
        atomic_json(paths.in_updates("installed-manifest.json"), staged.manifest);
        state["state"] = "awaiting_health";
        atomic_json(state_path, state);
        checkpoint(options, "awaiting_health");
        // Still inside the try, so even a failure to write the status leads to the rollback.
        write_whole_status(paths, {{"state", "awaiting_health"},
                                   {"message", "Quorvanta " + staged.version +
                                                   " was installed and is awaiting its startup "
                                                   "health check."},
                                   {"installed_version", staged.version},
                                   {"available_version", staged.version}});
    } catch (const std::exception&) {
        if (recorded) {
            try {
                rollback_applied_update(paths, options.limits);
            } catch (const std::exception& failed) {
                // The apply's own failure is what the caller is told; apply-state.json stays
                // `applying`, so the next start tries the rollback again.
                std::cerr << "The update rollback did not finish: " << failed.what() << std::endl;
            }
        }
        // The inner handler has ended by now, so this rethrows the failure of the apply and not
        // that of the rollback.
        throw;
    }
    return "applied";
}

}  // namespace

std::string apply_pending_update(const fs::path& root, const fs::path& data, const Environment& env,
                                 const ApplyOptions& options) {
    const UpdatePaths paths = update_paths(root, data, env);
    // Held until the function returns, so the drain and the file changes happen under the same
    // locks.
    const UpdateOperationLocks locks(paths, "software update");
    // Looked at before the update drain begins, so a queued restore finds its own drain state
    // untouched.
    if (shell::maintenance_drain_state(paths.lock) == shell::DRAIN_AWAITING_RESTORE) {
        return "restore_pending";
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(paths.in_updates("pending.json"), ec))) {
        shell::begin_update_drain(
            paths.lock, {{"project_root", paths.root.string()}, {"data_dir", paths.data.string()}});
    }
    const std::string result = inner_apply(paths, options);
    // This also covers "none": a drain left from an earlier run is ended when no update is staged
    // any more. The state is read again so that only an update's drain is ended. An exception from
    // inner_apply passes this by.
    if (result != "applied" && result != "awaiting_health" &&
        shell::maintenance_drain_state(paths.lock) == shell::DRAIN_AWAITING_UPDATE_HEALTH) {
        shell::end_update_drain(paths.lock);
    }
    return result;
}

}  // namespace quorvanta::updates
