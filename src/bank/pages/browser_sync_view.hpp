#pragma once
/// What the bank-sync page shows of supervised browser connections: each connection with its
/// institution, newest run, schedule view and recalibration need, the newest runs with a
/// preview of every file that waits for approval, the active run, the institutions and the
/// weekday names. Only reads (the caller recovers stale runs first).

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::bank {

/// The newest runs the page lists.
inline constexpr int RECENT_BROWSER_RUNS = 12;

/*
** The supervised values of the bank-sync page: `connections`, `recalibration_connection_ids`,
** `runs` (a `preview` on each downloaded one: the parsed rows, or `error` with the reason the
** file cannot be read), `active_run` (or null), `banks` and `schedule_weekdays`.
*/
nlohmann::json browser_sync_view(Db& db, const Config& config, clock::TimePoint now);

}  // namespace quorvanta::bank
