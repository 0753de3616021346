#pragma once
/// Schedules of supervised connections: saving the four values, the schedule view in the
/// computer's local time against the stored UTC times, and the scheduled starter's entry point.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bank/browser/browser_connections.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::bank {

/// The four stored schedule values.
struct ScheduleValues {
    std::string cadence = "off";
    std::int64_t weekday = 0;
    std::int64_t monthday = 1;
    std::string time = "09:00";
};
/// {cadence, weekday, monthday, time}.
nlohmann::json schedule_values_json(const ScheduleValues& values);

/// The schedule before and after a save.
struct ScheduleChange {
    ScheduleValues before;
    ScheduleValues after;
};

/*
** Stores a connection's schedule. The cadence is trimmed and case-folded, the time trimmed.
** When any value differs from the stored one, `last_scheduled_at` becomes now, so a changed
** schedule never fires for an occurrence that has already passed. No commit. Throws
** ValidationError "Choose off, weekly, or monthly bank sync scheduling.", "Choose a valid
** weekday for weekly syncs.", "Monthly sync day must be between 1 and 28.", "Choose a valid
** local sync time." or "That bank connection no longer exists."
*/
ScheduleChange save_connection_schedule(Db& db, std::int64_t connection_id,
                                        std::string_view cadence, std::int64_t weekday,
                                        std::int64_t monthday, std::string_view schedule_time);

/// The schedule view of one connection at one moment.
struct ScheduleState {
    std::string cadence = "off";
    bool enabled = false;
    bool due = false;
    bool routine_ready = false;
    std::optional<clock::TimePoint> previous_at;  ///< the latest occurrence at or before now
    std::optional<clock::TimePoint> next_at;      ///< the occurrence after it
    std::string next_label = "Not scheduled";     ///< "Due now", "Mon Mar 2 at 9:00 AM", …
    std::string blocked_reason;                   ///< why an enabled schedule cannot run
};

/*
** The schedule view at `now`, occurrences worked out in the computer's local time zone: for
** weekly and monthly cadences the previous and next occurrence, whether a run is due (a routine
** path and no attempt since the previous occurrence; missed occurrences do not pile up), the
** label of the next occurrence and the reason an enabled schedule is blocked. A cadence outside
** the list counts as off. Only reads the connection given.
*/
ScheduleState scheduled_sync_state(const BrowserConnection& connection, clock::TimePoint now);

/// {cadence, enabled, due, routine_ready, next_at, next_label, blocked_reason} and, when
/// enabled, previous_at; times as ISO 8601 local time with its offset, or null.
nlohmann::json schedule_state_json(const ScheduleState& state);

/// Starts the worker of a run and returns its process id (launch_worker, or a stand-in).
using WorkerLauncher = std::function<pid_t(const Config& config, std::int64_t run_id)>;

/*
** The scheduled starter's entry point. Recovers stale runs and commits; with a run active
** returns {status "active", run_id}. Otherwise picks the due connection with the earliest
** previous occurrence (the lower id on a tie), creates a scheduled run, starts its worker with
** `launcher` (launch_worker when empty), stores the process id and returns {status "started",
** connection_id, run_id, worker_pid, account_label}; with none due {status "idle"}. A start that
** fails marks the run failed and the connection in error and returns {status "failed",
** connection_id, run_id, message}. Commits. Other refusals of the run creation reach the caller.
*/
nlohmann::json start_due_scheduled_sync(Db& db, const Config& config,
                                        const WorkerLauncher& launcher = {},
                                        std::optional<clock::TimePoint> now = std::nullopt);

}  // namespace quorvanta::bank
