#pragma once
/// The profile database's schema: the schema script, the in-place upgrades of older profiles'
/// tables, and the record of the dated data migrations.

#include <array>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::shell {

/// The whole schema script (schema.sql, embedded at build time).
extern const std::string_view SCHEMA;

/// The points of start-up at which tables of older profiles gain their missing columns and
/// indexes, in the order start-up reaches them.
enum class SchemaStage {
    SCRIPT,                    ///< the schema script, category merges, SimpleFIN comparison columns
    ACCOUNT_FLAGS,             ///< account institution, side, inclusion and reconciliation columns
    ACCOUNT_ORDER,             ///< account order, legacy snapshot key, planning notes
    ITEM_CATEGORIES,           ///< receipt item products and categories, commitment dates
    PROVENANCE_AND_REPORTING,  ///< receipt and item provenance, evidence, reporting columns
    QUEUE_AND_SCHEDULES,       ///< review-queue reporting columns, bank-sync schedules
    SOURCE_FINGERPRINT_INDEX,  ///< the unique index of receipt item source fingerprints
};

/// Adds what the tables of an older profile lack at that stage. Never commits.
void upgrade_schema(Db& db, SchemaStage stage);

/// The two points in start-up where the dated data migrations run.
enum class DatedMigrationPhase {
    BEFORE_CASH_ACCOUNT,  ///< after the category steps, before the Cash account is ensured
    AFTER_CASH_ACCOUNT,   ///< after the Cash account, before receipt item de-duplication
};

/// The dated migrations of each phase, in the order they run.
inline constexpr std::array<std::string_view, 8> DATED_MIGRATIONS_BEFORE_CASH_ACCOUNT = {
    "2026-08-discover-signs-and-transfer-exclusion",
    "2026-08-account-verification-transfer-exclusion",
    "2026-08-discover-card-scope-correction-v3",
    "2026-08-preserve-legacy-item-provenance-v2",
    "2026-08-reporting-kind-semantics-v2",
    "2026-08-recompute-receipt-product-names-v4",
    "2026-08-explicit-month-reconciliation",
    "2026-08-default-essential-categories-v1",
};
inline constexpr std::array<std::string_view, 10> DATED_MIGRATIONS_AFTER_CASH_ACCOUNT = {
    "2026-08-generic-account-balances-v1",
    "2026-08-high-confidence-account-types-v1",
    "2026-08-simplefin-investment-activity-v1",
    "2026-08-simplefin-investment-contribution-netting-v2",
    "2026-08-simplefin-liability-activity-v1",
    "2026-08-editable-product-catalog-v1",
    "2026-08-price-observation-provenance-v1",
    "2026-08-validate-baseline-reconciliations-v1",
    "2026-08-retire-flipp-cache-v1",
    "2026-08-remove-teller-provider-v1",
};

/*
** The dated data migrations of one phase. Each is skipped when its name is in app_migrations
** and records its name when it has run. Runs inside init_db's transaction; never commits.
** None is built yet, so this does nothing and records nothing.
*/
void run_dated_migrations(Db& db, DatedMigrationPhase phase);

/// Whether a data migration of that name has been recorded in app_migrations.
bool is_migration_recorded(Db& db, std::string_view name);
/// Records a data migration as applied. Never commits.
void record_migration(Db& db, std::string_view name);

}  // namespace quorvanta::shell
