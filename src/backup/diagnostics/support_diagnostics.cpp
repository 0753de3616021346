/*
 * Gathers one JSON document of flags, counts and short texts from the database, the configuration,
 * a few folders and the backup and restore status. Each helper answers one narrow question, and
 * build_support_diagnostics asks them in turn, reducing the household profile to yes/no facts
 * before it reaches the result. Nothing is kept between calls, so each document describes the
 * moment it was built.
 */
#include "backup/diagnostics/support_diagnostics.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "backup/restore/queued_restore.hpp"
#include "bank/browser/browser_connections.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "insights/backup_status.hpp"
#include "receipts/reader_settings/receipt_providers.hpp"
#include "shell/migration_count.hpp"
#include "shell/profile/profile.hpp"

namespace quorvanta::backup {

namespace {

namespace fs = std::filesystem;

// The file looked for directly inside BANK_SYNC_PROFILE_DIR; its presence alone makes the browser
// profile count as initialized.
constexpr std::string_view BROWSER_PROFILE_MARKER = ".quorvanta-browser-profile";

// Copied word for word into privacy.excluded. The texts filter nothing, so a new field in the
// document has to be checked against them by hand.
constexpr const char* EXCLUDED[] = {
    "transactions and merchants",           "balances, income, spending, and account names",
    "receipts, line items, and filenames",  "household and owner names",
    "profile IDs and Tailscale identities", "credentials, tokens, paths, and browser-session data",
};

// The operating system's own words for itself and the machine, never the host's name.
std::string platform_text() {
    utsname name{};
    if (uname(&name) != 0) return "unknown";
    // Linux, 6.8.0 and x86_64 give "Linux-6.8.0-x86_64". The nodename field holds the host's name
    // and must stay out.
    return std::string(name.sysname) + "-" + name.release + "-" + name.machine;
}

// An empty path, a missing folder and a plain file all read as false instead of throwing. access()
// only asks for permission, so no test file is written.
bool writable_folder(const fs::path& folder) {
    std::error_code ec;
    return !folder.empty() && fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0;
}

// Whether a restore is queued and how the last one ended ("never" without a status), as the
// restore request and status files say.
std::pair<bool, std::string> restore_facts(const Config& config) {
    // One call supplies both facts, so they belong to the same reading; at() throws if either key
    // is absent.
    const nlohmann::json state = restore_state(config);
    return {state.at("pending").get<bool>(), state.at("last_state").get<std::string>()};
}

// quick_check answers with the single row "ok" when it finds nothing, so both the row count and
// the text are tested. foreign_key_check returns a row per violation: no rows is a pass, and three
// dangling references give false with a count of 3.
nlohmann::json integrity(Db& db) {
    const auto quick = db.query("PRAGMA quick_check");
    const bool quick_ok = quick.size() == 1 && quick[0][0].as_text() == "ok";
    const auto foreign = db.query("PRAGMA foreign_key_check");
    return {{"database_quick_check_ok", quick_ok},
            {"foreign_key_check_ok", foreign.empty()},
            {"foreign_key_error_count", static_cast<std::int64_t>(foreign.size())}};
}

}  // namespace

nlohmann::json build_support_diagnostics(Db& db, const Config& config, shell::AIWorkSlot* slot) {
    const HouseholdProfile profile = household_profile(db, config.list("TAILSCALE_ALLOWED_USERS"));
    const receipts::ReceiptAnalysisSettings readers =
        receipts::receipt_analysis_settings(db, config, slot);
    // A configured BACKUP_STALE_HOURS replaces the default age at which a backup counts as stale.
    const double stale_hours = config.has("BACKUP_STALE_HOURS")
                                   ? config.number("BACKUP_STALE_HOURS")
                                   : insights::DEFAULT_BACKUP_STALE_HOURS;
    const insights::HealthCard backup = insights::_read_backup_status(
        config.path("BACKUP_STATUS_PATH"), config.path("BACKUP_LOG_PATH"), stale_hours);
    const auto [restore_queued, last_restore_state] = restore_facts(config);
    std::error_code ec;
    // symlink_status does not follow links, so a link under the marker's name does not count, and
    // a missing folder gives false through the error code.
    const bool browser_profile = fs::is_regular_file(
        fs::symlink_status(config.path("BANK_SYNC_PROFILE_DIR") / BROWSER_PROFILE_MARKER, ec));

    nlohmann::json excluded = nlohmann::json::array();
    for (const char* item : EXCLUDED) excluded.push_back(item);
    // A reader is reported as available only if readiness was really checked; with
    // readiness_checked false all four read false, whatever their own flags hold. Owner name and
    // allowlist enter only as "not empty", never as text.
    return {
        {"format", SUPPORT_DIAGNOSTICS_FORMAT},
        {"version", 1},
        {"generated_at", clock::iso_utc(clock::now())},
        {"privacy",
         {{"financial_data_included", false},
          {"identifying_data_included", false},
          {"automatically_uploaded", false},
          {"excluded", excluded}}},
        {"runtime",
         {{"cxx_runtime", std::string(__VERSION__)},
          {"platform", platform_text()},
          {"quorvanta_health_version", 1},
          {"database_migration_count", shell::recorded_migration_count(db)}}},
        {"integrity", integrity(db)},
        {"ownership",
         {{"owner_configured", !text::trim(profile.owner_name).empty()},
          {"remote_access_enabled", config.flag("TAILSCALE_SERVE_ENABLED")},
          {"remote_owner_allowlist_configured", !profile.effective_tailscale_users.empty()},
          {"legacy_profile_upgraded", profile.legacy_browser_state_allowed}}},
        {"local_storage",
         {{"database_directory_writable", writable_folder(config.path("DATABASE").parent_path())},
          {"receipt_directory_writable", writable_folder(config.path("RECEIPT_DIR"))},
          {"bank_download_directory_writable",
           writable_folder(config.path("BANK_SYNC_DOWNLOAD_DIR"))},
          {"dedicated_browser_profile_initialized", browser_profile}}},
        {"optional_capabilities",
         {{"codex_subscription_available", readers.readiness_checked && readers.codex_ready},
          {"claude_subscription_available", readers.readiness_checked && readers.claude_ready},
          {"built_in_ocr_available", readers.readiness_checked && readers.native_ready},
          {"local_ollama_available", readers.readiness_checked && readers.ollama_binary_ready},
          {"receipt_reader_selected", readers.provider},
          {"receipt_reader_effective", readers.effective_provider},
          {"supervised_bank_sync_configured", bank::browser_connection_counts(db).total > 0},
          {"backup_health", backup.value},
          {"restore_queued", restore_queued},
          {"last_restore_state", last_restore_state}}},
    };
}

}  // namespace quorvanta::backup
