#pragma once
/*
** The background thread of automatic price sharing: one sharing run per cycle under the
** maintenance lease, with a connection of its own. It lives with the application that started
** it and stops, finishing its cycle, when that application ends.
*/

#include <chrono>
#include <iosfwd>

#include "core/config.hpp"
#include "web/app.hpp"

namespace quorvanta::receipts {

inline constexpr const char* SHARING_THREAD_NAME = "quorvanta-cartwhistle-sync";
inline constexpr const char* SHARING_LEASE_NAME = "automatic Cartwhistle sharing";

/// The wait before the first cycle: `CARTWHISTLE_SYNC_INITIAL_DELAY_SECONDS`, a negative value
/// as none.
std::chrono::seconds sharing_initial_delay(const Config& config);
/// The wait between cycles: `CARTWHISTLE_SYNC_INTERVAL_SECONDS`, never less than 60 seconds.
std::chrono::seconds sharing_interval(const Config& config);

enum class SharingCycle {
    ran,             ///< a sharing run went through (possibly with a failure it recorded)
    lease_busy,      ///< the maintenance lease was held elsewhere; nothing was recorded
    erasure_queued,  ///< a profile erasure waits for the restart; nothing was recorded
    internal_error,  ///< the cycle failed; the failure went to `log`
};

/*
** One cycle: takes the maintenance lease without waiting and, unless a profile erasure is queued,
** runs one sharing pass with a connection of its own. A run that recorded a failure, and every
** failure of the cycle itself, are written to `log`; nothing is thrown.
*/
SharingCycle run_sharing_cycle(const Config& config, std::ostream& log);

/*
** Starts the sharing thread for `application` unless `TESTING` is on, the connector is not
** configured or the interval is not positive; at most one such thread runs in the process.
** True when a thread was started.
*/
bool start_automatic_cartwhistle_sync(web::App& application);

}  // namespace quorvanta::receipts
