#pragma once
/// What the pages show of the bridge connections: each provider account's effective status,
/// each connection's counts and health, the totals, the newest runs, and the counts of the
/// data-sources overview. Only reads; no stored secret (access URL, ciphertext) is ever read.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::bank {

/// The newest runs the page lists.
inline constexpr int RECENT_SIMPLEFIN_RUNS = 12;

/*
** A provider account's status as the page shows it, the first that applies: "not syncing"
** (not mapped), "disconnected" (its connection is), "unavailable" (its connection is not
** active), "closed", "checking only" (compare mode), else "syncing".
*/
std::string effective_account_status(bool mapped, std::string_view connection_status,
                                     std::string_view account_status, std::string_view sync_mode);

/*
** The SimpleFIN values of the bank-sync page: `simplefin_connections` (with their counts,
** `issue_count`, `effective_status` and `syncing_institution_names`), `simplefin_accounts`
** (with `effective_status` and the mapped account's name), `simplefin_summary` and
** `simplefin_runs`.
*/
nlohmann::json simplefin_page_view(Db& db);

/*
** The SimpleFIN counts of the data-sources overview: `connections`, `syncing`, `ignored`,
** `unavailable`, `errors` and `last_sync`.
*/
nlohmann::json simplefin_source_counts(Db& db);

}  // namespace quorvanta::bank
