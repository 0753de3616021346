/*
 * Makes a verified backup bundle of the database and the receipts, and records the outcome in a
 * JSON status file and a text log. create_local_backup takes the maintenance lease unless the
 * caller holds it, then builds the bundle under a name made from the time. Both outcomes go
 * through write_backup_status and then append_backup_log; a failure first reads the old status
 * back so that the last success time survives. A lease taken here lasts until create_local_backup
 * returns, so the records are written under it too.
 */
#include "backup/local_backup.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "backup/bundle_create.hpp"
#include "backup/local_backups.hpp"
#include "core/config.hpp"
#include "core/posix_file.hpp"
#include "shell/maintenance_lock.hpp"
#include "shell/state_file.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view FAILED_MESSAGE = "A verified local backup could not be created.";
constexpr std::string_view SUCCESS_MESSAGE = "Verified local backup completed successfully.";

// Each line break becomes one blank, so an exception text of several lines still makes a single
// log record; "\r\n" leaves two blanks.
std::string one_line(std::string_view message) {
    std::string line(message);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

}  // namespace

nlohmann::json read_backup_state_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return nlohmann::json::object();
    std::string_view body = text.view();
    if (body.starts_with(BYTE_ORDER_MARK)) body.remove_prefix(BYTE_ORDER_MARK.size());
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, bad JSON comes back as a discarded value, and an empty file ends here
    // too. The caller can look up keys without a separate failure check.
    if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

void write_backup_status(const fs::path& path, std::string_view state, std::string_view message,
                         std::string_view last_success_at, clock::TimePoint now) {
    const nlohmann::json status = {{"last_success_at", last_success_at},
                                   {"message", message},
                                   {"state", state},
                                   {"updated_at", clock::iso_utc(now)},
                                   {"version", BACKUP_STATUS_VERSION}};
    shell::write_state_file(path, status, path.filename().string() + ".tmp");
}

void append_backup_log(const fs::path& path, std::string_view level, std::string_view message,
                       clock::TimePoint now) {
    // The log line carries local time while the status file holds UTC, so the two stamps of one
    // backup can differ by the zone offset.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string line =
        "[" + std::string(stamp) + "] [" + std::string(level) + "] " + one_line(message) + "\n";
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // O_APPEND puts the line after what is already there, and O_NOFOLLOW makes the open fail when
    // the log path itself is a link.
    const posix_file::Fd log =
        posix_file::open_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    posix_file::write_all(log, line, path);
}

std::string local_backup_filename(clock::TimePoint at) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Seconds and milliseconds come from one count, so they cannot disagree: 1700000000123 splits
    // into 1700000000 and 123, which gives quorvanta_2023-11-14_22-13-20-123.zip.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char name[64];
    std::snprintf(name, sizeof name, "quorvanta_%04d-%02d-%02d_%02d-%02d-%02d-%03d.zip",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<int>(millis % 1000));
    return name;
}

nlohmann::json create_local_backup(const Config& config, const BundleServices& services,
                                   bool maintenance_already_held) {
    // Taken before the try block, so a refused lease goes straight to the caller and leaves the
    // status file and the log as they were.
    std::optional<shell::MaintenanceLease> lease;
    if (!maintenance_already_held) {
        lease.emplace(shell::exclusive_maintenance(_maintenance_lock_path(config),
                                                   "verified local backup", /*blocking=*/false));
    }
    const fs::path status_path = config.path("BACKUP_STATUS_PATH");
    const fs::path log_path = config.path("BACKUP_LOG_PATH");
    nlohmann::json manifest;
    fs::path bundle;
    try {
        const fs::path folder = shell::ensure_private_directory(
            *services.platform, config.path("BACKUP_VERIFIED_LOCAL_DIR"));
        bundle = folder / local_backup_filename(clock::now());
        manifest =
            create_verified_bundle(services, config.path("DATABASE"), config.path("RECEIPT_DIR"),
                                   bundle, _scratch_root(config));
    } catch (const std::exception& failure) {
        // Must be read before the write below replaces the file. A last success that is missing or
        // not a string is carried on as an empty string.
        const nlohmann::json previous = read_backup_state_file(status_path);
        const auto kept = previous.find("last_success_at");
        write_backup_status(
            status_path, "error", FAILED_MESSAGE,
            kept != previous.end() && kept->is_string() ? kept->get<std::string>() : std::string());
        append_backup_log(log_path, "ERROR", std::string(FAILED_MESSAGE) + " " + failure.what());
        throw;
    }
    // One clock reading serves both records, so last_success_at and updated_at are equal after a
    // success.
    const clock::TimePoint done = clock::now();
    write_backup_status(status_path, "success", SUCCESS_MESSAGE, clock::iso_utc(done), done);
    append_backup_log(log_path, "INFO",
                      std::string(SUCCESS_MESSAGE) + " " + bundle.filename().string(), done);
    return {{"filename", bundle.filename().string()},
            {"path", bundle.string()},
            {"size_bytes", static_cast<std::int64_t>(fs::file_size(bundle))},
            {"created_at", manifest["created_at"]},
            {"file_count", manifest["files"].size()}};
}

}  // namespace quorvanta::backup
