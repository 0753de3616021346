/*
 * Drives the dated migrations at start-up: two constant tables pair each recorded name with a
 * function, and the runner walks the table of one phase from top to bottom. A name already
 * recorded is skipped; otherwise the function runs and its name is recorded straight after, so a
 * later entry finds the data as the earlier ones left it. Constraint and validation failures
 * become a StartupError that names the entry. Whether an entry runs depends on its recorded name
 * alone, so renaming one makes it run again.
 */
#include "app/migrations/dated_migrations.hpp"

#include <string>

#include "app/migrations/account_migrations.hpp"
#include "app/migrations/receipt_migrations.hpp"
#include "app/migrations/reporting_migrations.hpp"
#include "app/migrations/retired_storage.hpp"
#include "app/migrations/transfer_migrations.hpp"
#include "core/errors.hpp"
#include "shell/schema.hpp"

namespace quorvanta::app {

namespace {

using namespace migrations;

// Adapts a migration that does not need its own name.
template <void (*migrate)(Db&)>
void unnamed(Db& db, std::string_view) {
    // The migration is a template argument, so each use is a plain function that fits the `apply`
    // pointer and carries no state.
    migrate(db);
}

// Table order is run order, and it matters across phases too: item names are recomputed here
// before the later table builds the product catalogue from them, which in turn precedes the price
// step that reads default sizes from those products. The month closes made here exist before the
// later table validates them.
constexpr DatedMigration BEFORE_CASH_ACCOUNT[] = {
    {"2026-08-discover-signs-and-transfer-exclusion",
     unnamed<migrate_discover_signs_and_transfer_exclusion>},
    {"2026-08-account-verification-transfer-exclusion",
     unnamed<migrate_account_verification_transfers>},
    {"2026-08-discover-card-scope-correction-v3", unnamed<migrate_discover_card_scope_correction>},
    {"2026-08-preserve-legacy-item-provenance-v2", unnamed<migrate_legacy_item_provenance>},
    {"2026-08-reporting-kind-semantics-v2", unnamed<migrate_reporting_kinds>},
    {"2026-08-recompute-receipt-product-names-v4", unnamed<migrate_receipt_product_names>},
    {"2026-08-explicit-month-reconciliation", unnamed<migrate_explicit_month_reconciliation>},
    {"2026-08-default-essential-categories-v1", unnamed<migrate_default_essential_categories>},
};

// The two investment steps are the same repeatable normalisation: the second rebuilds the
// generated contributions from signed source activity once more.
constexpr DatedMigration AFTER_CASH_ACCOUNT[] = {
    {"2026-08-generic-account-balances-v1", unnamed<migrate_generic_account_balances>},
    {"2026-08-high-confidence-account-types-v1", unnamed<migrate_high_confidence_account_types>},
    {"2026-08-simplefin-investment-activity-v1", unnamed<migrate_simplefin_investment_activity>},
    {"2026-08-simplefin-investment-contribution-netting-v2",
     unnamed<migrate_simplefin_investment_activity>},
    {"2026-08-simplefin-liability-activity-v1", unnamed<migrate_simplefin_liability_activity>},
    {"2026-08-editable-product-catalog-v1", unnamed<migrate_editable_product_catalog>},
    {"2026-08-price-observation-provenance-v1", unnamed<migrate_price_observation_provenance>},
    {"2026-08-validate-baseline-reconciliations-v1",
     unnamed<migrate_validate_baseline_reconciliations>},
    {"2026-08-retire-flipp-cache-v1", unnamed<migrate_retire_flyer_cache>},
    {"2026-08-remove-teller-provider-v1", migrate_remove_retired_bank_provider},
};

[[noreturn]] void stop_start_up(std::string_view name, const std::string& reason) {
    throw StartupError("The data migration " + std::string(name) +
                       " could not bring this profile's data up to date (" + reason +
                       "); nothing was changed. Correct the data or restore a backup, then start "
                       "again.");
}

}  // namespace

std::span<const DatedMigration> dated_migrations(DatedMigrationPhase phase) {
    switch (phase) {
        case DatedMigrationPhase::BEFORE_CASH_ACCOUNT:
            return BEFORE_CASH_ACCOUNT;
        case DatedMigrationPhase::AFTER_CASH_ACCOUNT:
            return AFTER_CASH_ACCOUNT;
    }
    // Reached only by a value outside the enumerators; the empty span makes the run do nothing.
    return {};
}

void run_dated_migrations(Db& db, DatedMigrationPhase phase) {
    for (const DatedMigration& migration : dated_migrations(phase)) {
        if (shell::is_migration_recorded(db, migration.name)) continue;
        try {
            migration.apply(db, migration.name);
        } catch (const DbError& error) {
            // Damaged or conflicting data stops the start with the migration named; a database
            // that cannot be used at all is reported as such by the caller.
            if (!error.is_constraint()) throw;
            stop_start_up(migration.name, error.what());
        } catch (const ValidationError& error) {
            stop_start_up(migration.name, error.what());
        }
        // Recorded only after `apply` returns, so a migration that throws is not marked as done.
        shell::record_migration(db, migration.name);
    }
}

}  // namespace quorvanta::app
