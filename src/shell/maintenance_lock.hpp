#pragma once
/// The maintenance lease: the one boundary that keeps writes of request threads, background
/// threads and outside processes (backup script, updater, backup tools) apart. It is an advisory
/// whole-file lock on `maintenance.lock`, whose content names the last holder. Beside it, the
/// drain marker pauses writes while a queued restore or an applied update waits for a restart.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/posix_file.hpp"

namespace quorvanta::shell {

inline constexpr std::string_view MAINTENANCE_LOCK_FILENAME = "maintenance.lock";
inline constexpr std::string_view UPDATE_DRAIN_FILENAME = "maintenance-update-pending.json";
inline constexpr std::string_view DRAIN_AWAITING_RESTORE = "awaiting_restore";
inline constexpr std::string_view DRAIN_AWAITING_UPDATE_HEALTH = "awaiting_update_health";
/// The drain state of a marker that exists but says nothing usable.
inline constexpr std::string_view DRAIN_UNKNOWN = "unknown";

/// Which drain marker a lease may pass: none (most takers), only a queued-restore drain (the
/// restore start-up step, cancelling a restore), or any (the updater).
enum class DrainPass { none, restore_only, any };

/// A held maintenance lease. Move-only; the lock is released and the file closed when the last
/// owner goes out of scope. The file keeps the holder's evidence afterwards.
class MaintenanceLease {
public:
    MaintenanceLease(MaintenanceLease&& other) noexcept;
    MaintenanceLease& operator=(MaintenanceLease&& other) noexcept;
    MaintenanceLease(const MaintenanceLease&) = delete;
    MaintenanceLease& operator=(const MaintenanceLease&) = delete;
    ~MaintenanceLease();

    /// The absolute path of the lock file.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend MaintenanceLease exclusive_maintenance(const std::filesystem::path&, std::string_view,
                                                  bool, DrainPass);
    MaintenanceLease(posix_file::Fd fd, std::filesystem::path path) noexcept;
    void release() noexcept;

    posix_file::Fd fd_;
    bool locked_ = false;
    std::filesystem::path path_;
};

/*
** Takes the maintenance lease on the lock file at `path` (a leading "~" expanded) for
** `operation`. Creates the folder and the file (mode 0600, never following links) when missing,
** locks the whole file (waiting for the holder when `blocking`, else failing at once), checks
** that the content is Quorvanta's (blank, evidence of this system or its older releases, or an
** evidence line cut short), checks the drain marker unless `allow_update_drain` passes it, and
** writes this holder's evidence. Nothing is changed on refusal; an evidence write that fails
** (a full disk) leaves the file blank for the next lease.
** Throws MaintenanceBusy with the owner's sentence on every refusal; std::system_error or
** std::filesystem::filesystem_error when the file system fails while creating or writing.
*/
[[nodiscard]] MaintenanceLease exclusive_maintenance(
    const std::filesystem::path& path, std::string_view operation, bool blocking = true,
    DrainPass allow_update_drain = DrainPass::none);

/// The drain marker beside the lock file.
std::filesystem::path update_drain_path(const std::filesystem::path& lock_path);
/// True when the drain marker exists as a file.
bool update_drain_active(const std::filesystem::path& lock_path);
/// "" without a marker; "unknown" when it cannot be read or parsed, is not a JSON object or has
/// no non-empty string `state`; otherwise its `state`.
std::string maintenance_drain_state(const std::filesystem::path& lock_path);

/*
** Writes the drain marker atomically: `state` "awaiting_update_health", `created_at` now, then
** every member of the JSON object `details` (which may replace `state`). Creates the folder when
** missing. Throws std::invalid_argument when `details` is neither an object nor null, and
** std::system_error when the file cannot be written.
*/
void begin_update_drain(const std::filesystem::path& lock_path, const nlohmann::json& details);
/// Removes the drain marker when it exists. Throws std::system_error when removal fails.
void end_update_drain(const std::filesystem::path& lock_path);

}  // namespace quorvanta::shell
