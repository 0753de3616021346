#pragma once
/// The background thread that checks for a release and stages it on its own.

#include <chrono>

#include "core/config.hpp"
#include "web/app.hpp"

namespace quorvanta::updates {

inline constexpr const char* CHECKER_THREAD_NAME = "quorvanta-update-checker";

/// The wait before the first round: `UPDATE_INITIAL_DELAY_SECONDS`, a negative value as none.
std::chrono::milliseconds initial_delay(const Config& config);
/// The wait between rounds: `UPDATE_CHECK_INTERVAL_HOURS`, never less than one minute.
std::chrono::milliseconds check_interval(const Config& config);

/*
** One round: unless an update is already staged (pending.json), downloads and stages the latest
** release. A refusal is already in the status file; any other failure (a full disk) is recorded
** there too. Never throws, so the thread keeps running.
*/
void run_checker_round(const Config& config);

/// Starts the checker thread once per application, with a copy of its configuration, unless
/// `TESTING` is on or `UPDATE_CHECK_ENABLED` is off. True when a thread was started.
bool start_automatic_update_checks(web::App& application);

}  // namespace quorvanta::updates
