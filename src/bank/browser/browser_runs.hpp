#pragma once
/// Supervised browser runs: creation (one active run per profile, enforced by the database),
/// reading, cancellation, the recovery of runs whose worker died or went quiet, the states the
/// server sets, and the check of a downloaded file.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/errors.hpp"

namespace quorvanta::bank {

/// A run creation refused because another run is active; `run_id()` names that run.
class ActiveBankSyncRunError : public ValidationError {
public:
    explicit ActiveBankSyncRunError(std::int64_t run_id);
    std::int64_t run_id() const noexcept { return run_id_; }

private:
    std::int64_t run_id_;
};

/// One `bank_sync_runs` row with its connection's institution key and account label.
struct BrowserRun {
    std::int64_t id = 0;
    std::int64_t connection_id = 0;
    std::string mode;     ///< calibrate or replay
    std::string trigger;  ///< manual or scheduled
    std::string status;
    std::string message;
    std::optional<std::string> downloaded_path;
    std::optional<std::string> original_filename;
    std::int64_t action_count = 0;
    std::optional<std::int64_t> worker_pid;
    std::optional<std::string> heartbeat_at;
    std::string started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> imported_at;
    std::string institution;
    std::string account_label;
};

/// Every column under its own name, with `institution` and `account_label`.
nlohmann::json run_json(const BrowserRun& run);

/*
** Creates a run in state `launching` for a connection. Recovers stale runs and commits first,
** then, inside one immediate write transaction, refuses while any run of the profile is active
** (ActiveBankSyncRunError naming the newest), checks the connection and its saved path, picks
** the mode (calibrate when forced or without a routine path, else replay) and inserts the run
** only while still no run is active. A scheduled run sets the connection's `last_scheduled_at`
** to `scheduled_at` (or now). Commits; any failure rolls back. Throws ValidationError "Choose a
** supported bank sync trigger.", "That bank connection no longer exists.", the recalibration
** sentence, or "Complete one successful supervised sync before scheduling it."
*/
std::int64_t create_run(Db& db, std::int64_t connection_id, bool force_calibrate = false,
                        std::string_view trigger = "manual",
                        std::optional<clock::TimePoint> scheduled_at = std::nullopt);

/// The run `run_id` with its connection's institution and label, or none. Only reads.
std::optional<BrowserRun> find_run(Db& db, std::int64_t run_id);

/// The newest `limit` runs of all connections, newest first. Only reads.
std::vector<BrowserRun> recent_runs(Db& db, int limit = 12);

/// The newest active run of the profile, or none. Only reads.
std::optional<std::int64_t> active_run_id(Db& db);

/// True while a run of the connection is active. Only reads.
bool connection_has_active_run(Db& db, std::int64_t connection_id);

/// The newest run of a `discover` connection in a worker state before cancellation
/// (launching, awaiting_user, recording, replaying, finishing), or none. Only reads.
std::optional<BrowserRun> active_discover_run(Db& db);

/*
** Finishes or stops every active run whose worker has been quiet for `stale_after_seconds`
** (age from `heartbeat_at`, else `started_at`; unreadable times count as the Unix epoch): a
** worker that is still the run's own process gets the termination signal and its run becomes
** `cancel_requested`; otherwise the run is finished (`cancelled` after a requested cancellation,
** else `failed` with its connection in error). Returns the ids of the finished runs. No commit.
*/
std::vector<std::int64_t> recover_stale_runs(Db& db, int stale_after_seconds = 90,
                                             std::optional<clock::TimePoint> now = std::nullopt);

/// Finishes a requested cancellation whose worker is not running: the run becomes `cancelled`
/// and its connection `ready`. True when it did so. No commit.
bool finalize_cancel_if_worker_stopped(Db& db, std::int64_t run_id);

/// What a cancellation request did.
enum class CancelOutcome {
    cancelled,   ///< no worker was running: the run is finished
    requested,   ///< the worker was asked to close the browser
    not_active,  ///< the run does not exist or is not active
};

/// Sets an active run to `cancel_requested` ("Closing the supervised browser…") and finishes
/// the cancellation at once when its worker is not running. No commit.
CancelOutcome cancel_run(Db& db, std::int64_t run_id);

/// Stores the started worker's process id. No commit.
void record_worker_pid(Db& db, std::int64_t run_id, pid_t pid);

/// A launch failure's text as a run message: white space collapsed, trimmed, at most 500
/// characters, or `fallback` when empty.
std::string launch_failure_text(std::string_view failure, std::string_view fallback);

/// Marks a run `failed` with `message` and `finished_at` now, leaving its connection alone.
/// No commit.
void fail_run(Db& db, std::int64_t run_id, std::string_view message);

/// Marks a downloaded run `imported` with `message` and `imported_at` now, and its connection
/// `ready` with `last_sync_at` now and no last error. No commit.
void mark_run_imported(Db& db, std::int64_t run_id, std::string_view message);

/*
** The checked path of a downloaded file: `path` made absolute must lie inside `download_root`
** both as written and with every link resolved, must not itself be a link, must carry a
** supported suffix (any letter case) and must be a regular file. Throws ValidationError "This
** sync run has no downloaded file.", "The downloaded file is outside Quorvanta's sync
** directory.", "The downloaded file type is not supported." or "The downloaded file is
** missing."
*/
std::filesystem::path safe_download_path(const std::optional<std::string>& path,
                                         const std::filesystem::path& download_root);

/// The bytes of a checked download, opened without following a link and read only when it is
/// a regular file. Throws ValidationError "The downloaded file is missing." otherwise.
std::string read_download(const std::filesystem::path& checked_path);

}  // namespace quorvanta::bank
