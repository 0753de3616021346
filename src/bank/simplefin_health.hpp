#pragma once
/// How the bridge connections stand, for the overview's bank activity card.

#include <cstdint>
#include <string>

#include "core/db.hpp"

namespace quorvanta::bank {

struct SimpleFinHealth {
    std::int64_t connections = 0;
    std::string latest_sync_at;  ///< the greatest `last_sync_at`; empty when none synced yet
    /// Connections that are not active or carry an error.
    std::int64_t connection_errors = 0;
    /// Active connections without an error, with an open mapped account, not synced for 24 hours.
    std::int64_t overdue = 0;
    /// Mapped provider accounts that carry an error.
    std::int64_t account_errors = 0;
};

/// Reads the connections and their mapped accounts; "now" is the one clock. Only reads.
SimpleFinHealth simplefin_health(Db& db);

}  // namespace quorvanta::bank
