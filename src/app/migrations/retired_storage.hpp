#pragma once
/// The migrations that clear storage of retired features: the flyer-price cache and the retired
/// bank provider's tables and settings. Their tables are not part of the schema; each is touched
/// only when the profile still has it.

#include <array>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::app::migrations {

/// The retired flyer-price cache's tables, emptied and kept.
inline constexpr std::array<std::string_view, 4> RETIRED_FLYER_CACHE_TABLES = {
    "grocery_search_job_items", "grocery_search_jobs", "grocery_lookup_runs",
    "grocery_source_observations"};

/// The retired bank provider's tables, dropped in this order (links before what they point at).
inline constexpr std::array<std::string_view, 5> RETIRED_BANK_PROVIDER_TABLES = {
    "teller_transaction_links", "teller_connect_nonces", "teller_sync_runs", "teller_accounts",
    "teller_enrollments"};

/// Empties each flyer-cache table the profile has. Never commits.
void migrate_retire_flyer_cache(Db& db);

/*
** Drops each retired bank-provider table the profile has and deletes its "teller_" settings,
** with one audit row that counts what was removed. `migration_name` is the audit row's entity.
** Never commits.
*/
void migrate_remove_retired_bank_provider(Db& db, std::string_view migration_name);

}  // namespace quorvanta::app::migrations
