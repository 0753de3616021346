#include "app/app_factory.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>

#include "app/backup_tools.hpp"
#include "app/init_db.hpp"
#include "app/pages.hpp"
#include "app/restore_start.hpp"
#include "app/startup_erasure.hpp"
#include "backup/local_backups.hpp"
#include "bank/simplefin_client.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "ledger/imports/staged_imports.hpp"
#include "ledger/statements/discover_helper.hpp"
#include "receipts/sharing/cartwhistle_sync_thread.hpp"
#include "receipts/store/receipt_recovery.hpp"
#include "shell/managed_scratch.hpp"
#include "shell/request_policy.hpp"
#include "shell/storage_security.hpp"
#include "updates/update_checker.hpp"

namespace quorvanta::app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view BROWSER_PROFILE_MARKER = ".quorvanta-browser-profile";

fs::path executable_folder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// The profile secret of the folder of `secret_path`, bound to the deployment secret.
std::string signing_secret(shell::PrivateStoragePlatform& platform, const Environment& env,
                           const fs::path& secret_path) {
    const std::string profile_secret = load_or_create_private_secret(
        platform, secret_path.parent_path(), secret_path.filename().string());
    return derive_signing_secret(env, profile_secret);
}

// Marks the bank-download browser profile as ours when it is empty or already marked; a
// folder that holds someone else's files stays unmarked.
void prepare_browser_profile(shell::PrivateStoragePlatform& platform, const Config& config) {
    const fs::path profile =
        ensure_private_directory(platform, config.path("BANK_SYNC_PROFILE_DIR"));
    const fs::path marker = profile / BROWSER_PROFILE_MARKER;
    std::error_code ec;
    if (fs::exists(marker, ec) || fs::is_empty(profile, ec)) {
        { std::ofstream touch(marker, std::ios::app); }
        fs::last_write_time(marker, fs::file_time_type::clock::now(), ec);
        ensure_private_file(platform, marker);
    }
    ensure_private_directory(platform, config.path("BANK_SYNC_DOWNLOAD_DIR"));
}

/*
** The owner's sentence for a profile database that cannot be used at all, naming the file and
** what is wrong with it; nothing for other failures, which are reported as they are. Start-up
** writes nothing before the first of these shows, and rolls back what it began, so the file is
** as it was.
*/
std::optional<std::string> unusable_database(const DbError& error, const fs::path& database) {
    switch (error.code() & 0xff) {
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return "Quorvanta cannot open the profile database " + database.string() +
                   " for writing: it must be a file this user can write, in a folder this user "
                   "can write.";
        case SQLITE_CORRUPT:
            return "The profile database " + database.string() +
                   " is damaged; Quorvanta did not start and left it untouched.";
        case SQLITE_NOTADB:
            return database.string() +
                   " is not a Quorvanta profile database; Quorvanta did not start and left it "
                   "untouched.";
        default:
            return std::nullopt;
    }
}

// Builds the schema and runs the start-up steps; a profile database that cannot be used stops
// the start with a sentence of ours instead of SQLite's own text.
void initialize_profile(web::App& app, const Config& config) {
    try {
        web::AppContext context(app);
        init_db(context.db(), config.str("PROFILE_NAME"));
        ledger::remove_expired_staged_imports(context.db());
        const fs::path receipt_dir = config.path("RECEIPT_DIR");
        const receipts::RecoveryResult recovered =
            receipts::reconcile_receipt_deletion_tombstones(context.db(), receipt_dir);
        app.config().set("RECEIPT_TOMBSTONE_STARTUP_RESULT", recovered.to_json());
        if (recovered.conflicted > 0) {
            std::cerr << recovered.conflicted
                      << " receipt deletion recovery conflict(s) require manual inspection in "
                      << receipt_dir.string() << std::endl;
        }
    } catch (const DbError& error) {
        if (auto sentence = unusable_database(error, config.path("DATABASE"))) {
            throw StartupError(*sentence);
        }
        throw;
    }
}

/*
** The bridge functions the bank pages call: the claim of a Setup Token and the accounts client,
** both through the outgoing HTTPS client with the application's transport settings (a test
** points them at a fake bridge through the overrides, never through the environment). An
** embedding caller may replace either on the application's SimpleFinHooks service.
*/
std::shared_ptr<bank::SimpleFinHooks> simplefin_hooks(const Config& config) {
    auto hooks = std::make_shared<bank::SimpleFinHooks>();
    hooks->claim = [&config](const std::string& setup_token) {
        return bank::claim_setup_token(config, setup_token);
    };
    hooks->client = [&config](const std::string& access_url) {
        return bank::simplefin_client(config, access_url);
    };
    return hooks;
}

void protect_backup_files(shell::PrivateStoragePlatform& platform, const Config& config) {
    for (const char* key : {"BACKUP_STATUS_PATH", "BACKUP_LOG_PATH"}) {
        const fs::path file = config.path(key);
        ensure_private_directory(platform, file.parent_path());
        std::error_code ec;
        if (fs::exists(file, ec)) ensure_private_file(platform, file);
    }
}

}  // namespace

fs::path default_project_root() {
    const fs::path here = executable_folder();
    std::error_code ec;
    if (!here.empty() && fs::is_directory(here / "quorvanta_app" / "templates", ec)) return here;
    return fs::path(QUORVANTA_SOURCE_ROOT);
}

std::unique_ptr<web::App> create_app(const std::optional<nlohmann::json>& overrides,
                                     const Environment& env, const fs::path& project_root) {
    auto platform = std::make_shared<shell::PosixStoragePlatform>();

    // Connector settings, the proxy address and the configuration table.
    const fs::path data_dir = resolve_data_dir(env, project_root);
    const ConnectorSettings connector = overrides ? connector_settings_from_environment(env)
                                                  : read_connector_settings(env, data_dir);
    if (connector.file_read) shell::ensure_private_file(*platform, *connector.file_read);
    Config config = load_configuration(env, project_root, connector);
    if (overrides) {
        config.set("SECRET_KEY", crypto::random_hex(32));
        if (!overrides->empty()) apply_overrides(config, *overrides);
    } else {
        config.set("SECRET_KEY",
                   signing_secret(*platform, env, config.path("SESSION_SECRET_PATH")));
    }

    auto app = std::make_unique<web::App>(config, project_root / "quorvanta_app" / "templates");
    app->set_service<shell::PrivateStoragePlatform>(platform);
    Config& live = app->config();
    app->set_service(simplefin_hooks(live));
    app->set_service(
        std::make_shared<backup::BundleServices>(bundle_services(platform, project_root)));
    recover_interrupted_restore(*app);

    apply_queued_profile_erasure(live, *platform, env, overrides);

    shell::ensure_private_directory(*platform, live.path("DATABASE").parent_path());
    ensure_private_directory(*platform, live.path("RECEIPT_DIR"));
    shell::cleanup_stale_scratch(*platform, live.path("MANAGED_SCRATCH_DIR"));
    protect_backup_files(*platform, live);

    backup::remove_expired_portable_imports(live);

    apply_queued_restore_at_start(*app);

    prepare_browser_profile(*platform, live);

    app->set_service(std::make_shared<ledger::DiscoverHelperFolder>(ledger::DiscoverHelperFolder{
        project_root / "browser_extensions" / "quorvanta_discover_firefox"}));
    shell::install_request_policy(*app, project_root / "quorvanta_app" / "static");
    register_pages(*app);

    initialize_profile(*app, live);
    shell::ensure_private_file(*platform, live.path("DATABASE"));

    // Background threads are started last.
    updates::start_automatic_update_checks(*app);
    receipts::start_automatic_cartwhistle_sync(*app);
    return app;
}

}  // namespace quorvanta::app
