/*
 * Shows that a bundle can really be restored by booting an application on an extracted copy and
 * requesting pages from it. `restore_smoke_test` verifies the bundle and passes its manifest to
 * `restore_smoke_test_verified`, which extracts, boots with `restore_drill_overrides`, then checks
 * health before the two pages. Requests are handed straight to `App::handle`, with no network
 * between. The scratch folder has to outlive the instance, whose files all lie in it.
 */
#include "backup/restore_drill.hpp"

#include "backup/bundle_extract.hpp"
#include "backup/bundle_format.hpp"
#include "backup/bundle_verify.hpp"
#include "core/text.hpp"
#include "shell/managed_scratch.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

// Both the peer address and the Host header name the loopback address, so the instance sees a
// request from its own computer.
web::Response local_get(web::App& app, const std::string& path) {
    web::Request request;
    request.method = "GET";
    request.path = path;
    request.remote_addr = "127.0.0.1";
    request.headers.emplace("Host", "127.0.0.1");
    return app.handle(std::move(request));
}

// Parsing is told not to throw, so a broken body becomes a value that is not an object and fails
// the check. Missing fields default to null, which equals none of the expected values.
bool is_healthy(const web::Response& response) {
    if (response.status != 200) return false;
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object()) return false;
    // This is the application's own version text, which may be anything but empty; the separate
    // `version` field must be the number 1.
    const auto version = body.value("application_version", nlohmann::json());
    return body.value("application", nlohmann::json()) == "quorvanta" &&
           body.value("status", nlohmann::json()) == "ok" &&
           body.value("version", nlohmann::json()) == 1 && version.is_string() &&
           !version.get_ref<const std::string&>().empty();
}

}  // namespace

// With the folder `/tmp/d`, DATABASE becomes `/tmp/d/finance.db`. A new location setting needs an
// entry here as well, or the drill instance falls back to a location outside the copy.
nlohmann::json restore_drill_overrides(const fs::path& folder) {
    const auto at = [&](const char* name) { return (folder / name).string(); };
    return {
        {"TESTING", true},
        {"UNTRUSTED_DATABASE", true},
        {"SECRET_KEY", std::string(RESTORE_DRILL_SIGNING_KEY)},
        {"DATABASE", at("finance.db")},
        {"RECEIPT_DIR", at("receipts")},
        {"BANK_SYNC_PROFILE_DIR", at("browser-profile")},
        {"BANK_SYNC_DOWNLOAD_DIR", at("bank-downloads")},
        {"BACKUP_STATUS_DEFAULT_ENABLED", false},
        {"BACKUP_STATUS_PATH", at("status.json")},
        {"BACKUP_LOG_PATH", at("backup.log")},
        {"BACKUP_VERIFIED_LOCAL_DIR", at("verified-local")},
        {"BACKUP_PENDING_DIR", at("pending")},
        {"BACKUP_RESTORE_INBOX_DIR", at("restore-inbox")},
        {"RESTORE_REQUEST_PATH", at("pending-restore.json")},
        {"RESTORE_STATUS_PATH", at("restore-status.json")},
        {"RESTORE_SAFETY_DIR", at("pre-restore")},
        {"RESTORE_WORK_DIR", at("restore-work")},
        {"RESTORE_QUEUED_DIR", at("queued-restore")},
        {"PORTABLE_IMPORT_DIR", at("portable-imports")},
        {"MANAGED_SCRATCH_DIR", at("scratch")},
        // Locations the table above leaves to the environment: kept in the copy's folder too, so
        // the instance never reads or writes the live profile's updates or bank credential key.
        {"UPDATE_DIR", at("updates")},
        {"SIMPLEFIN_CREDENTIAL_KEY_PATH", at("simplefin/credential.key")},
    };
}

nlohmann::json restore_smoke_test(const BundleServices& services, const fs::path& bundle,
                                  const std::optional<fs::path>& scratch_root) {
    const nlohmann::json manifest = verify_backup_bundle(*services.platform, bundle, scratch_root);
    return restore_smoke_test_verified(services, bundle, manifest, scratch_root);
}

// The manifest must come from verifying this same bundle; nothing here verifies it again.
nlohmann::json restore_smoke_test_verified(const BundleServices& services, const fs::path& bundle,
                                           const nlohmann::json& manifest,
                                           const std::optional<fs::path>& scratch_root) {
    const shell::ScratchDirectory folder = shell::private_temporary_directory(
        *services.platform, "quorvanta-restore-drill-", scratch_root);
    extract_verified_bundle(*services.platform, bundle, folder.path(), manifest, scratch_root);
    {
        // The inner scope destroys the instance, and with it its hold on the database, before the
        // scratch folder is cleaned up.
        std::unique_ptr<web::App> instance =
            services.boot_instance(restore_drill_overrides(folder.path()));
        if (!is_healthy(local_get(*instance, "/health"))) {
            throw BackupError("Restored application health check failed");
        }
        // Only a plain 200 passes, so a redirect to a sign-in or setup page, such as a 302, fails
        // the drill too.
        if (local_get(*instance, "/").status != 200 ||
            local_get(*instance, "/accounts").status != 200) {
            throw BackupError(
                "Restored application did not render its dashboard and account controls");
        }
    }
    // `files` is the number of entries in the manifest, not a list. Both keys must exist, since
    // reading a constant JSON object does not add missing ones.
    return {{"status", "ok"},
            {"files", manifest["files"].size()},
            {"created_at", manifest["created_at"]}};
}

}  // namespace quorvanta::backup
