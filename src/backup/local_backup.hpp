#pragma once
/// Verified local backups made on demand, and the records of their outcome: the backup status
/// file and the backup log.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backup/restore_drill.hpp"
#include "core/clock.hpp"

namespace quorvanta {
class Config;
}

namespace quorvanta::backup {

inline constexpr int BACKUP_STATUS_VERSION = 1;

/// The state file at `path` as a JSON object: UTF-8 with an optional byte-order mark; a missing,
/// unreadable or invalid file, or one whose top level is no object, reads as an empty object.
nlohmann::json read_backup_state_file(const std::filesystem::path& path);

/*
** Writes the backup status file whole: `version` 1, `state`, `message`, `updated_at` now and
** `last_success_at`, as JSON with sorted keys, indent 2 and a final newline, through the sibling
** "<name>.tmp" renamed over the target (missing folders created). Throws std::system_error.
*/
void write_backup_status(const std::filesystem::path& path, std::string_view state,
                         std::string_view message, std::string_view last_success_at,
                         clock::TimePoint now = clock::now());

/*
** Appends one line "[local date and time] [LEVEL] message" to the backup log (created owner-only
** when missing, its folder too). Line breaks in the message become blanks. Throws
** std::system_error.
*/
void append_backup_log(const std::filesystem::path& path, std::string_view level,
                       std::string_view message, clock::TimePoint now = clock::now());

/// "quorvanta_YYYY-MM-DD_HH-MM-SS-mmm.zip" of the UTC time `at`.
std::string local_backup_filename(clock::TimePoint at);

/*
** Makes a verified local backup of DATABASE and RECEIPT_DIR in the owner-only verified folder,
** under the maintenance lease: the caller's when `maintenance_already_held`, else a non-waiting
** lease "verified local backup" (refused at once with MaintenanceBusy). Records the outcome in the
** status file (a failure keeps the previous `last_success_at`) and the log. Returns `filename`,
** `path`, `size_bytes`, `created_at` and `file_count`. A failure passes on after it was recorded,
** leaving no partial bundle.
*/
nlohmann::json create_local_backup(const Config& config, const BundleServices& services,
                                   bool maintenance_already_held = false);

}  // namespace quorvanta::backup
