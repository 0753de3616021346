/*
 * Carries a restore across a restart by means of a request file and a status file. queue_restore
 * checks a bundle, copies it into the queue folder, begins the drain and writes the request;
 * apply_pending_restore later checks the bundle again, stages it in a workspace, saves the live
 * data as a safety bundle and swaps. The outcome goes to the status file, which restore_state
 * reads beside the request. The request is written after the drain begins and removed before the
 * drain ends, and the digest recorded in it ties the bundle applied to the one inspected.
 */
#include "backup/restore/queued_restore.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "backup/backup_inspection.hpp"
#include "backup/bundle_create.hpp"
#include "backup/bundle_extract.hpp"
#include "backup/bundle_format.hpp"
#include "backup/bundle_verify.hpp"
#include "backup/local_backup.hpp"
#include "backup/local_backups.hpp"
#include "backup/sqlite_snapshot.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/posix_file.hpp"
#include "shell/maintenance_lock.hpp"
#include "shell/state_file.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_RESTORE_MESSAGE = "No restore has been applied.";

// Takes the error_code overload, so a missing file or a failed removal does not throw and a catch
// block can call it without losing its exception.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void write_status_file(const fs::path& path, const nlohmann::json& payload) {
    shell::write_state_file(path, payload, path.filename().string() + ".tmp");
}

nlohmann::json status_payload(std::string_view state, std::string_view message,
                              std::string_view applied_at, std::string_view safety_bundle) {
    return {{"applied_at", applied_at}, {"format", RESTORE_STATUS_FORMAT},
            {"message", message},       {"safety_bundle", safety_bundle},
            {"state", state},           {"version", RESTORE_STATE_VERSION}};
}

// The request file when it is one: an unreadable or foreign file reads as none.
std::optional<nlohmann::json> read_request(const Config& config) {
    nlohmann::json request = read_backup_state_file(config.path("RESTORE_REQUEST_PATH"));
    // A missing format member reads as empty and so counts as no request. queue_restore goes by
    // the path's existence instead, so a foreign file there still blocks queuing until
    // cancel_queued_restore deletes it.
    if (request.value("format", "") != RESTORE_REQUEST_FORMAT) return std::nullopt;
    return request;
}

// Gives the empty string for a missing member and for a number or null alike, so callers need one
// test.
std::string text_member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// "quorvanta_pre_restore_YYYY-MM-DD_HH-MM-SS-mmm.zip" of the UTC time `at`.
std::string safety_bundle_name(clock::TimePoint at) {
    // Ten is the length of quorvanta_, so the cut leaves the stamp from its year onward and the
    // extension.
    return "quorvanta_pre_restore_" + local_backup_filename(at).substr(10);
}

// Copies `source` to `target` through its partial name, with the source's modification time;
// the copy's digest must be `expected`. Any failure removes the partial copy.
void copy_verified(const fs::path& source, const fs::path& target, const std::string& expected) {
    const fs::path partial = partial_path(target);
    // A partial file left by an interrupted copy would make the O_EXCL open below fail.
    remove_quietly(partial);
    try {
        posix_file::Fd out =
            posix_file::open_file(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        // One pass writes and hashes each block, so the digest describes the bytes that went into
        // the copy, not an earlier reading.
        const FileDigest digest = file_digest(
            source, [&](std::string_view block) { posix_file::write_all(out, block, partial); });
        posix_file::flush(out, partial);
        out.close(partial);
        fs::last_write_time(partial, fs::last_write_time(source));
        if (digest.sha256 != expected) {
            throw BackupError("The backup changed while Quorvanta prepared its recovery copy.");
        }
        fs::rename(partial, target);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        posix_file::flush_directory(target.parent_path(), posix_file::FlushFailure::ignore);
    } catch (const std::exception&) {
        remove_quietly(partial);
        throw;
    }
}

// A new owner-only folder "restore-" and a random ending inside `parent`.
fs::path make_workspace(shell::PrivateStoragePlatform& platform, const fs::path& parent) {
    shell::ensure_private_directory(platform, parent);
    // create_directory returns false when a directory of that name already exists; another random
    // ending is then tried, up to 16 in total.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate = parent / ("restore-" + crypto::random_hex(8));
        if (fs::create_directory(candidate)) {
            fs::permissions(candidate, fs::perms::owner_all);
            return candidate;
        }
    }
    throw BackupError("Quorvanta could not create a restore workspace.");
}

}  // namespace

nlohmann::json queue_restore(Db& db, const Config& config, const BundleServices& services,
                             std::string_view selector) {
    const fs::path request_path = config.path("RESTORE_REQUEST_PATH");
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at this path also counts as a
    // queued restore.
    if (fs::exists(fs::symlink_status(request_path, ec))) {
        throw BackupError("A restore is already queued. Cancel it before choosing another backup.");
    }
    nlohmann::json inspection = inspect_backup(config, services, selector, true);
    const fs::path scratch = _scratch_root(config);
    const ResolvedBackup inspected = _resolve_selector(config, selector);
    validate_restore_profile(db, *services.platform, inspected.path, scratch);

    const fs::path queue = shell::ensure_private_directory(
        *services.platform, backup_source_folder(config, BACKUP_SOURCES[3]));
    const ResolvedBackup resolved = _resolve_selector(config, selector);
    const std::string name = resolved.path.filename().string();
    const fs::path copy = queue / name;
    // A bundle already in the queue folder is used where it stands: it is not copied onto itself,
    // and the rollback below must not delete it. An error in the comparison gives false.
    const bool copy_is_source = fs::equivalent(resolved.path.parent_path(), queue, ec);
    if (!copy_is_source) copy_verified(resolved.path, copy, inspection["sha256"]);

    const fs::path lock = _maintenance_lock_path(config);
    try {
        // The drain first: once a request exists, no write may be accepted that it would undo.
        shell::begin_update_drain(lock, {{"state", shell::DRAIN_AWAITING_RESTORE},
                                         {"operation", "profile restore"},
                                         {"selector", "queued:" + name}});
        // The queued: selector no longer tells where the bundle came from. portable_source keeps
        // that fact, because apply_pending_restore has to switch off integrations in a portable
        // database.
        shell::write_state_file(request_path,
                                {{"bundle_sha256", inspection["sha256"]},
                                 {"format", RESTORE_REQUEST_FORMAT},
                                 {"portable_source", resolved.source == "portable"},
                                 {"queued_at", clock::iso_utc(clock::now())},
                                 {"selector", "queued:" + name},
                                 {"version", RESTORE_STATE_VERSION}},
                                request_path.filename().string() + ".tmp");
    } catch (const std::exception&) {
        // The request goes before the drain ends, so writes are not accepted again while it could
        // still be applied.
        remove_quietly(request_path);
        if (!copy_is_source) remove_quietly(copy);
        try {
            shell::end_update_drain(lock);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "The restore drain could not be ended: %s\n", e.what());
        }
        throw;
    }
    // Left until the request is written: after an earlier failure the decrypted bundle is still
    // there to be chosen again.
    if (resolved.source == "portable") remove_quietly(resolved.path);
    return inspection;
}

// The request path and the drain are cleared even without a readable request. If a removal throws,
// the drain stays, so writes are not let in while a request may still exist.
bool cancel_queued_restore(const Config& config) {
    const fs::path request_path = config.path("RESTORE_REQUEST_PATH");
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(request_path, ec));
    if (const auto request = read_request(config)) {
        try {
            const ResolvedBackup queued =
                _resolve_selector(config, text_member(*request, "selector"));
            // A request that names a backup from another source leaves that backup alone; only a
            // queued copy is deleted.
            if (queued.source == "queued") fs::remove(queued.path);
        } catch (const BackupError&) {
            // The queued copy is already gone: nothing of it to remove.
        }
    }
    fs::remove(request_path);
    shell::end_update_drain(_maintenance_lock_path(config));
    return existed;
}

nlohmann::json restore_state(const Config& config) {
    const auto request = read_request(config);
    std::string pending_filename;
    if (request) {
        try {
            pending_filename = _resolve_selector(config, text_member(*request, "selector"))
                                   .path.filename()
                                   .string();
        } catch (const BackupError&) {
            // The request still counts as pending when its bundle cannot be resolved, so it stays
            // visible and can be cancelled.
            pending_filename = "Unavailable backup";
        }
    }
    const nlohmann::json status = read_backup_state_file(config.path("RESTORE_STATUS_PATH"));
    const std::string last_state = text_member(status, "state");
    const std::string last_message = text_member(status, "message");
    // Without a usable status the last state is never and the time and bundle name are empty. A
    // new request leaves the previous result visible beside it.
    return {{"pending", request.has_value()},
            {"pending_filename", pending_filename},
            {"queued_at", request ? text_member(*request, "queued_at") : ""},
            {"last_state", last_state.empty() ? "never" : last_state},
            {"last_message", last_message.empty() ? std::string(NO_RESTORE_MESSAGE) : last_message},
            {"last_applied_at", text_member(status, "applied_at")},
            {"safety_bundle", text_member(status, "safety_bundle")}};
}

// Edits the staged copy, so the live database is not involved. A table the bundle lacks is
// skipped, and an exception before the commit leaves SQLite to roll back when the connection
// closes.
void _prepare_portable_database(const fs::path& database) {
    auto db = Db::open(database, {.defensive = true});
    db->begin_immediate();
    if (has_table(*db, "simplefin_connections")) {
        db->execute(R"sql(
            UPDATE simplefin_connections
            SET status = 'disconnected',
                last_error = 'Reconnect after portable import; machine-local encryption keys are not exported.',
                updated_at = CURRENT_TIMESTAMP)sql");
    }
    if (has_table(*db, "bank_sync_connections")) {
        db->execute(R"sql(
            UPDATE bank_sync_connections
            SET status = 'setup', schedule_cadence = 'off', auto_import = 0,
                last_error = 'Set up the dedicated browser again after portable import.',
                updated_at = CURRENT_TIMESTAMP)sql");
    }
    // An upsert, so the setting ends up as an explicit false whether or not the row existed.
    if (has_table(*db, "app_settings")) {
        db->execute(R"sql(
            INSERT INTO app_settings (key, value_text, updated_at)
            VALUES ('cartwhistle_automatic_sharing_enabled', 'false', CURRENT_TIMESTAMP)
            ON CONFLICT(key) DO UPDATE
            SET value_text = excluded.value_text, updated_at = excluded.updated_at)sql");
    }
    db->commit();
}

// Reads the members that apply_pending_restore hands to _replace_data; an empty path skips its
// step. The status is written before the removals, so if that throws, the request is still there.
// applied_at is the time of this call.
void finish_recorded_restore(const nlohmann::json& completion) {
    const std::string status_path = text_member(completion, "status_path");
    if (!status_path.empty()) {
        write_status_file(
            status_path,
            status_payload("success",
                           "Restored " + text_member(completion, "bundle_name") + " successfully.",
                           clock::iso_utc(clock::now()), text_member(completion, "safety_bundle")));
    }
    for (const char* key : {"request_path", "queued_copy"}) {
        const std::string path = text_member(completion, key);
        if (!path.empty()) remove_quietly(path);
    }
}

// A failure inside the try block becomes an error payload, except an incomplete rollback. The
// failed request is removed too, so it is not tried again until somebody queues it anew.
std::optional<nlohmann::json> apply_pending_restore(const Config& config,
                                                    const BundleServices& services,
                                                    const SwapStepHook& after_step) {
    const auto request = read_request(config);
    if (!request) return std::nullopt;
    const fs::path request_path = config.path("RESTORE_REQUEST_PATH");
    const fs::path status_path = config.path("RESTORE_STATUS_PATH");
    const fs::path database = config.path("DATABASE");
    const fs::path receipt_dir = config.path("RECEIPT_DIR");
    const fs::path scratch = _scratch_root(config);
    shell::PrivateStoragePlatform& platform = *services.platform;

    std::optional<fs::path> queued_copy;
    std::optional<fs::path> workspace;
    std::string safety_bundle;
    bool swapped = false;
    nlohmann::json payload;
    const auto clean_up = [&] {
        remove_quietly(request_path);
        if (queued_copy) remove_quietly(*queued_copy);
        if (workspace) {
            std::error_code ignored;
            fs::remove_all(*workspace, ignored);
        }
    };
    try {
        const ResolvedBackup bundle = _resolve_selector(config, text_member(*request, "selector"));
        // Noted before the digest check, so a queued copy that fails it is deleted too. A bundle
        // from another source stays.
        if (bundle.source == "queued") queued_copy = bundle.path;
        const std::string expected = text_member(*request, "bundle_sha256");
        if (expected.empty() || file_digest(bundle.path).sha256 != expected) {
            throw BackupError("The queued backup changed after it was verified.");
        }
        std::error_code ec;
        // False when there is no database yet: the profile check against it and the safety bundle
        // are then skipped.
        const bool live_database = fs::exists(database, ec);
        if (live_database) {
            // The connection lives only in this block, so it is closed before _replace_data runs.
            auto live = Db::open(database);
            validate_restore_profile(*live, platform, bundle.path, scratch);
        }
        const nlohmann::json manifest = verify_backup_bundle(platform, bundle.path, scratch);
        restore_smoke_test_verified(services, bundle.path, manifest, scratch);

        workspace = make_workspace(platform, config.path("RESTORE_WORK_DIR"));
        const fs::path staged = *workspace / "staged";
        extract_verified_bundle(platform, bundle.path, staged, std::nullopt, scratch);
        fs::create_directories(staged / "receipts");
        if (request->value("portable_source", false)) {
            _prepare_portable_database(staged / "finance.db");
        }
        // Made once the staged data is ready and before the swap. The name is stored after the
        // bundle was created, so the status cannot name one whose creation failed.
        if (live_database) {
            const fs::path safety_dir =
                shell::ensure_private_directory(platform, config.path("RESTORE_SAFETY_DIR"));
            const std::string name = safety_bundle_name(clock::now());
            create_verified_bundle(services, database, receipt_dir, safety_dir / name, scratch);
            safety_bundle = name;
        }
        const std::string bundle_name = bundle.path.filename().string();
        // The rollback folder lies in the workspace, so the workspace has to outlive an incomplete
        // rollback. The record carries what finish_recorded_restore needs; queued_copy is empty
        // when the bundle came from elsewhere.
        _replace_data(staged, database, receipt_dir, *workspace / "rollback",
                      {{"bundle_name", bundle_name},
                       {"safety_bundle", safety_bundle},
                       {"status_path", status_path.string()},
                       {"request_path", request_path.string()},
                       {"queued_copy", queued_copy ? queued_copy->string() : ""}},
                      after_step);
        // From here a failure concerns only the record, and the general handler reads this flag to
        // report success with a note.
        swapped = true;
        payload = status_payload("success", "Restored " + bundle_name + " successfully.",
                                 clock::iso_utc(clock::now()), safety_bundle);
        write_status_file(status_path, payload);
    } catch (const RestoreRollbackError& failure) {
        // This handler leaves without clean_up, which would delete the workspace and the rollback
        // folder in it. A failed status write is printed, so the rollback error still reaches the
        // caller.
        payload = status_payload("error", std::string("Restore was not applied: ") + failure.what(),
                                 "", safety_bundle);
        try {
            write_status_file(status_path, payload);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "The restore status could not be written: %s\n", e.what());
        }
        // Everything needed for manual recovery stays where it is.
        throw;
    } catch (const std::exception& failure) {
        if (swapped) {
            payload = status_payload(
                "success",
                std::string("Restore data was applied, but Quorvanta could not record its normal "
                            "completion details: ") +
                    failure.what(),
                clock::iso_utc(clock::now()), safety_bundle);
        } else {
            payload =
                status_payload("error", std::string("Restore was not applied: ") + failure.what(),
                               "", safety_bundle);
        }
        // If the first write failed after the swap, this is a second try with the altered message.
        // Should it fail too, the payload is still returned.
        try {
            write_status_file(status_path, payload);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "The restore status could not be written: %s\n", e.what());
        }
    }
    clean_up();
    return payload;
}

}  // namespace quorvanta::backup
