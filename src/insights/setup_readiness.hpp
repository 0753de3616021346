#pragma once
/// The setup-readiness cards: four required steps (database, household identity, accounts,
/// ledger data) and five optional capabilities (receipt reading, Ask Quorvanta, bank connections,
/// private phone access, offsite backup), and whether the getting-started guidance is hidden.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/db.hpp"
#include "insights/status_cards.hpp"

namespace quorvanta::shell {
class AIWorkSlot;
}

namespace quorvanta::insights {

struct ReadinessCounts {
    std::int64_t transactions = 0;
    std::int64_t receipts = 0;
    std::int64_t imports = 0;
    std::int64_t balances = 0;
    std::int64_t bank_connections = 0;
};

struct SetupReadiness {
    std::vector<ReadinessCard> core;      ///< the four required cards
    std::vector<ReadinessCard> optional;  ///< the five optional cards
    std::int64_t core_ready = 0;
    std::int64_t optional_ready = 0;
    std::int64_t core_total = 4;
    std::int64_t optional_total = 5;
    bool is_fresh = false;  ///< no transactions, receipts, import batches or balances
    bool onboarding_dismissed = false;
    ReadinessCounts counts;
    std::string database_name;  ///< the database's file name

    nlohmann::json to_json() const;
};

/// The `app_settings` key that hides the getting-started guidance.
inline constexpr std::string_view ONBOARDING_DISMISSED_KEY = "onboarding_dismissed";

/*
** SQLite's quick check answers "ok", the foreign-key check finds nothing, and the database's
** folder is writable for this process. The two checks' verdict is kept per connection while
** the database is unchanged.
*/
bool database_checks_pass(Db& db);

/*
** The readiness cards for this profile and configuration (Tailscale Serve, the configured
** logins, the backup status file and log with BACKUP_STALE_HOURS, 26 when unset or 0). Only
** reads; a database failure reaches the caller, the backup files never make it fail. The
** receipt reader's readiness is checked in the AI work slot `ai_slot` when it is free, and
** reported as deferred when it is busy or none is given.
*/
SetupReadiness setup_readiness(Db& db, const Config& config, shell::AIWorkSlot* ai_slot = nullptr);

/// Whether the owner hid the getting-started guidance.
bool onboarding_dismissed(Db& db);

/// Hides the getting-started guidance (`onboarding_dismissed` "true"). Never commits.
void dismiss_onboarding(Db& db);

}  // namespace quorvanta::insights
