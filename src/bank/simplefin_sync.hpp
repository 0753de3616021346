#pragma once
/// Synchronising a whole bridge connection under the maintenance lease: the date windows, the
/// merged replies, each mapped account committed on its own, transfer pairing, the run row and
/// its status, and the due rule of the scheduled starter.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bank/simplefin_client.hpp"
#include "bank/simplefin_transactions.hpp"
#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::bank {

/// The outcome of one connection synchronisation: the counters of every account together.
struct SimpleFinSyncResult : SimpleFinAccountResult {
    std::int64_t run_id = 0;
    std::string status;         ///< success, partial or failed
    std::int64_t accounts = 0;  ///< accounts synchronised
    std::string message;        ///< the run message, then the issue text when there is one
};

/// `start`..`end`, both included, in consecutive windows of at most 45 days, oldest first.
std::vector<std::pair<std::chrono::sys_days, std::chrono::sys_days>> transaction_windows(
    std::chrono::sys_days start, std::chrono::sys_days end);

/// One reply made of the replies of several windows: errors once each, later connection and
/// account fields winning, each account's transactions gathered once.
SimpleFinResponse merge_simplefin_responses(const std::vector<SimpleFinResponse>& replies);

/*
** Synchronises one connection (trigger `manual`, `scheduled` or `connection`): takes the
** maintenance lease unless it is held already (waiting unless the run is manual), records a
** `running` run, asks the bridge window by window, refreshes the accounts, imports each open
** mapped account in a commit of its own, pairs transfers, and ends the run with its status.
** Commits its own steps. Throws SimpleFinError for a deferred lease, an invalid trigger or a
** missing connection; every later failure ends in the run's status instead.
*/
SimpleFinSyncResult sync_simplefin_connection(Db& db, const Config& config,
                                              std::int64_t connection_id, std::string_view trigger,
                                              bool maintenance_already_held = false,
                                              const SimpleFinHooks& hooks = {});

/*
** Synchronises the one connection that is due (scheduled trigger): active or in error, not
** attempted for the configured interval, with an open mapped account; the oldest attempt
** first. Returns {provider, status, message} when none is due, else the run's counters.
** Throws the synchronisation's SimpleFinError (such as a deferred lease).
*/
nlohmann::json start_due_simplefin_sync(Db& db, const Config& config,
                                        const SimpleFinHooks& hooks = {});

}  // namespace quorvanta::bank
