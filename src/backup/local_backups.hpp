#pragma once
/// The profile's backup folders: the five listing sources, the bundles that lie in them, the
/// selectors pages send back, download paths, folder paths as the owner can open them, the expiry
/// of decrypted portable profiles, and the shared path rules of backup work.

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace quorvanta {
class Config;
}

namespace quorvanta::backup {

/// A folder whose bundles are listed: its source key, label and configuration key.
struct BackupSource {
    std::string_view key;
    std::string_view label;
    std::string_view config_key;
};

inline constexpr std::array<BackupSource, 5> BACKUP_SOURCES = {{
    {"verified", "Verified local", "BACKUP_VERIFIED_LOCAL_DIR"},
    {"pending", "Verified; awaiting offsite copy", "BACKUP_PENDING_DIR"},
    {"inbox", "Recovery inbox", "BACKUP_RESTORE_INBOX_DIR"},
    {"queued", "Queued recovery copy", "RESTORE_QUEUED_DIR"},
    {"portable", "Decrypted portable profile (temporary)", "PORTABLE_IMPORT_DIR"},
}};

/// A decrypted portable profile expires this long after its file was last modified.
inline constexpr std::int64_t PORTABLE_IMPORT_TTL_SECONDS = 86400;
inline constexpr std::size_t DEFAULT_BACKUP_LIST_LENGTH = 18;

/// The folder of a source (the portable folder defaults into RESTORE_WORK_DIR when unset).
std::filesystem::path backup_source_folder(const Config& config, const BackupSource& source);

/// `MAINTENANCE_LOCK_PATH` when set (trimmed, "~" expanded), else maintenance.lock beside the
/// database.
std::filesystem::path _maintenance_lock_path(const Config& config);

/// `MANAGED_SCRATCH_DIR` when set, else scratch in `DATA_DIR`, else scratch beside the database.
std::filesystem::path _scratch_root(const Config& config);

/*
** The bundles of every source but `queued`, newest modification first (the source order kept
** between equal times), at most `limit`: rows of `selector`, `filename`, `source`,
** `source_label`, `size_bytes` and `modified_at`. Removes expired portable imports first. Only
** regular files whose whole name matches the bundle pattern count; unreadable folders and entries
** are skipped, so listing never fails.
*/
std::vector<nlohmann::json> list_local_backups(const Config& config,
                                               std::size_t limit = DEFAULT_BACKUP_LIST_LENGTH,
                                               clock::TimePoint now = clock::now());

/// A selector resolved to its bundle file.
struct ResolvedBackup {
    std::string source;
    std::string label;
    std::filesystem::path path;
};

/*
** Resolves "source:filename" to a bundle in that source's folder. Throws BackupError "Choose a
** listed Quorvanta backup.", "The selected file is not a recognized Quorvanta backup name.",
** "The selected backup is outside its recovery directory.", "The selected backup is no longer
** available." or, for a portable bundle older than a day (deleted here), "That decrypted portable
** profile expired after 24 hours. Import it again."
*/
ResolvedBackup _resolve_selector(const Config& config, std::string_view selector,
                                 clock::TimePoint now = clock::now());

/// The path of a listed bundle for download; the `queued` source is refused with "Choose a
/// listed Quorvanta backup." Nothing is unpacked or verified.
std::filesystem::path backup_download_path(const Config& config, std::string_view selector);

/*
** A folder path as the owner can open it: Windows paths in Windows form; under Windows Subsystem
** for Linux (`wsl_distribution`, else the WSL_DISTRO_NAME variable) /mnt/<letter>/... as a drive
** path and other absolute paths as the distribution's network path; anything else unchanged.
*/
std::string backup_display_path(std::string_view path,
                                const std::optional<std::string>& wsl_distribution = std::nullopt);

/// Deletes every symbolic link and every regular file modified more than a day before `now` in
/// the portable folder; a missing folder or a failing entry is skipped.
void remove_expired_portable_imports(const Config& config, clock::TimePoint now = clock::now());

}  // namespace quorvanta::backup
