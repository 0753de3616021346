#pragma once
/*
** What the overview and the setup cards read from the supervised browser connections and their
** runs; the cards read them only through these functions.
*/

#include <cstdint>
#include <string>

#include "core/db.hpp"

namespace quorvanta::bank {

/// How the browser-driven bank connections stand.
struct BrowserConnectionHealth {
    std::int64_t connections = 0;
    std::string latest_sync_at;  ///< the greatest `last_sync_at`; empty when none synced yet
    std::int64_t errors = 0;     ///< connections whose last error is not blank
    std::int64_t waiting_downloads = 0;  ///< runs whose download waits to be imported
};

/// The browser connections' counts; all zero while there are none.
BrowserConnectionHealth browser_connection_health(Db& db);

}  // namespace quorvanta::bank
