#pragma once
/// The backup health card, read from the status file that local backups and the scheduled backup
/// script write and, when there is no status, from the script's log.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "insights/status_cards.hpp"

namespace quorvanta::insights {

/// A counting line of the backup log: "[YYYY-MM-DD HH:MM:SS] [LEVEL] message", the whole line.
inline constexpr std::string_view BACKUP_LOG_PATTERN =
    R"(\[([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\] \[([A-Z]+)\] (.*))";

/// Hours after the last success at which a backup counts as stale, unless configured.
inline constexpr double DEFAULT_BACKUP_STALE_HOURS = 26;

/*
** The backup status as a JSON object: the status file when it holds a non-empty object, else
** what the newest success or error line of the log says (`state`, `last_success_at` or
** `finished_at`, `message`), else an empty object. A missing, unreadable, half-written or
** non-object status file counts as no status; a missing or unreadable log as no log.
*/
nlohmann::json backup_status_record(const std::filesystem::path& status_path,
                                    const std::filesystem::path& log_path);

/*
** True when the ISO 8601 time lies more than `stale_hours` hours before now (a time with an
** offset compared as written, one without as local time). Text that does not parse is not stale.
*/
bool backup_success_is_stale(std::string_view last_success_at, double stale_hours);

/*
** The backup health card ("backup", "Backup health", "/settings/recovery"): "Failed", "Running",
** "Stale", "Verified" or "Not configured", with the last success, the status message or
** "No backup status file found" as its detail. Never throws over the files' contents.
*/
HealthCard _read_backup_status(const std::filesystem::path& status_path,
                               const std::filesystem::path& log_path,
                               double stale_hours = DEFAULT_BACKUP_STALE_HOURS);

}  // namespace quorvanta::insights
