#include "app/init_db.hpp"

#include "app/migrations/dated_migrations.hpp"
#include "core/errors.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/categories/categories.hpp"
#include "receipts/receipt_items.hpp"
#include "shell/profile/profile.hpp"
#include "shell/schema.hpp"

namespace quorvanta::app {

namespace {

using shell::SchemaStage;

void run_startup_steps(Db& db, std::string_view profile_name) {
    shell::upgrade_schema(db, SchemaStage::SCRIPT);
    // The one transaction of start-up begins with the profile insert on a new profile, and
    // otherwise with the start-date update below; the schema statements before take effect
    // at once, and every later one is part of it.
    seed_household_profile(db, profile_name);
    shell::upgrade_schema(db, SchemaStage::ACCOUNT_FLAGS);
    ledger::default_reconciliation_start_dates(db);
    shell::upgrade_schema(db, SchemaStage::ACCOUNT_ORDER);
    shell::upgrade_schema(db, SchemaStage::ITEM_CATEGORIES);
    receipts::backfill_item_categories_from_splits(db);
    shell::upgrade_schema(db, SchemaStage::PROVENANCE_AND_REPORTING);
    shell::upgrade_schema(db, SchemaStage::QUEUE_AND_SCHEDULES);
    ledger::ensure_default_categories(db);
    run_dated_migrations(db, DatedMigrationPhase::BEFORE_CASH_ACCOUNT);
    ledger::ensure_cash_account(db);
    run_dated_migrations(db, DatedMigrationPhase::AFTER_CASH_ACCOUNT);
    receipts::exclude_duplicate_source_rows(db);
    shell::upgrade_schema(db, SchemaStage::SOURCE_FINGERPRINT_INDEX);
    db.commit();
}

}  // namespace

void init_db(Db& db, std::string_view profile_name) {
    try {
        run_startup_steps(db, profile_name);
    } catch (...) {
        // Nothing of a failed start is kept, and the original failure is the one reported.
        if (db.in_transaction()) {
            try {
                db.rollback();
            } catch (const DbError&) {
                // Closing the connection discards the work all the same.
            }
        }
        throw;
    }
}

}  // namespace quorvanta::app
