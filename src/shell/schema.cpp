/*
 * Brings a profile's database up to the current schema one stage at a time, and keeps the record
 * of which migrations have run. upgrade_schema picks the stage's list of columns,
 * add_missing_columns adds those the tables lack, and the indexes that need them follow. It
 * neither checks nor writes the migration record: the caller decides the order of stages and uses
 * is_migration_recorded and record_migration around them. Columns are checked by name and indexes
 * are created with IF NOT EXISTS, so those steps can be repeated.
 */
#include "shell/schema.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace quorvanta::shell {

namespace {

// A column an older profile may lack, with the definition it is added with. Some definitions
// are looser than the schema script's (no length or range check, no foreign key, no uniqueness):
// older profiles were upgraded with these forms, and new profiles get the full form from the
// script, so the forms here stay as they are.
struct ColumnAddition {
    // Goes into the statement unquoted, so it must be a plain identifier.
    std::string_view table;
    // Quoted in the statement, which lets a keyword such as trigger serve as a name.
    std::string_view column;
    // Everything after the column name, pasted in as written. A NOT NULL column needs a default
    // here, since the table may already hold rows.
    std::string_view definition;
};

// Existing accounts start in 'import' mode with zero counts. RESTRICT stops a category from being
// deleted while another is merged into it. The empty default of source_key is the value that the
// unique index of this stage leaves out, so old rows do not collide.
constexpr ColumnAddition ADDITIONS_CATEGORY_MERGES_AND_SIMPLEFIN[] = {
    {"categories", "merged_into_id", "INTEGER REFERENCES categories(id) ON DELETE RESTRICT"},
    {"simplefin_accounts", "sync_mode",
     "TEXT NOT NULL DEFAULT 'import' CHECK (sync_mode IN ('import', 'compare'))"},
    {"simplefin_accounts", "last_covered_date",
     "TEXT CHECK (last_covered_date IS NULL OR length(last_covered_date) = 10)"},
    {"simplefin_accounts", "last_comparison_count",
     "INTEGER NOT NULL DEFAULT 0 CHECK (last_comparison_count >= 0)"},
    {"simplefin_accounts", "last_comparison_match_count",
     "INTEGER NOT NULL DEFAULT 0 CHECK (last_comparison_match_count >= 0)"},
    {"simplefin_accounts", "last_comparison_missing_count",
     "INTEGER NOT NULL DEFAULT 0 CHECK (last_comparison_missing_count >= 0)"},
    // Older profiles get a check here that the schema script does not have.
    {"simplefin_sync_runs", "comparison_count",
     "INTEGER NOT NULL DEFAULT 0 CHECK (comparison_count >= 0)"},
    {"simplefin_sync_runs", "comparison_match_count",
     "INTEGER NOT NULL DEFAULT 0 CHECK (comparison_match_count >= 0)"},
    {"simplefin_sync_runs", "comparison_missing_count",
     "INTEGER NOT NULL DEFAULT 0 CHECK (comparison_missing_count >= 0)"},
    {"account_external_flows", "source_key", "TEXT NOT NULL DEFAULT ''"},
};

// The defaults leave existing accounts as assets that count towards neither position nor
// retirement, with reconciliation off, until someone changes them. The flags are integers held to
// 0 or 1.
constexpr ColumnAddition ADDITIONS_ACCOUNT_FLAGS[] = {
    {"accounts", "institution", "TEXT NOT NULL DEFAULT ''"},
    {"accounts", "balance_side",
     "TEXT NOT NULL DEFAULT 'asset' CHECK (balance_side IN ('asset', 'liability'))"},
    {"accounts", "include_in_position",
     "INTEGER NOT NULL DEFAULT 0 CHECK (include_in_position IN (0, 1))"},
    {"accounts", "include_in_retirement",
     "INTEGER NOT NULL DEFAULT 0 CHECK (include_in_retirement IN (0, 1))"},
    {"accounts", "reconciliation_enabled",
     "INTEGER NOT NULL DEFAULT 0 CHECK (reconciliation_enabled IN (0, 1))"},
    {"accounts", "reconciliation_start_date", "TEXT"},
    {"accounts", "position_start_date",
     "TEXT CHECK (position_start_date IS NULL OR length(position_start_date) = 10)"},
};

// Every existing account gets the same display_order of 100, so this column alone does not order
// them until values are changed.
constexpr ColumnAddition ADDITIONS_ACCOUNT_ORDER[] = {
    {"accounts", "display_order", "INTEGER NOT NULL DEFAULT 100"},
    // Uniqueness comes from accounts_legacy_snapshot_key_idx: ALTER TABLE cannot add it.
    {"accounts", "legacy_snapshot_key", "TEXT"},
    {"accounts", "planning_notes", "TEXT NOT NULL DEFAULT ''"},
    {"transactions", "retirement_excluded",
     "INTEGER NOT NULL DEFAULT 0 CHECK (retirement_excluded IN (0, 1))"},
};

// SET NULL keeps a receipt item when its product or category is deleted and clears only the link.
// A basis point is a hundredth of a percent, so 8750 means 87.5 percent; NULL leaves the
// confidence unknown.
constexpr ColumnAddition ADDITIONS_ITEM_CATEGORIES[] = {
    {"receipt_items", "product_id", "INTEGER REFERENCES products(id) ON DELETE SET NULL"},
    {"recurring_commitments", "start_date", "TEXT"},
    {"recurring_commitments", "end_date", "TEXT"},
    {"receipt_items", "category_id", "INTEGER REFERENCES categories(id) ON DELETE SET NULL"},
    {"receipt_items", "category_source", "TEXT NOT NULL DEFAULT ''"},
    {"receipt_items", "category_confidence_basis_points", "INTEGER"},
};

// This list must be applied before its stage's indexes, which use duplicate_of_id and
// reporting_kind. Existing receipt items start with price status 'review', and existing
// transactions as 'auto' and included in reports. Deleting a transaction clears duplicate_of_id in
// the rows that point to it rather than deleting them. The source ids on receipts and receipt
// items are plain integers, with no foreign key behind them.
constexpr ColumnAddition ADDITIONS_PROVENANCE_AND_REPORTING[] = {
    {"receipts", "currency", "TEXT NOT NULL DEFAULT 'USD'"},
    {"receipts", "source_kind", "TEXT NOT NULL DEFAULT 'upload'"},
    {"receipts", "source_url", "TEXT NOT NULL DEFAULT ''"},
    {"receipts", "source_order_id", "TEXT NOT NULL DEFAULT ''"},
    {"receipts", "source_capture_id", "INTEGER"},
    {"web_receipt_captures", "candidate_mtime_ns", "INTEGER"},
    {"web_receipt_captures", "candidate_file_id", "TEXT NOT NULL DEFAULT ''"},
    {"web_receipt_captures", "stable_since", "TEXT"},
    {"receipt_items", "quantity_unit", "TEXT NOT NULL DEFAULT 'item'"},
    {"receipt_items", "effective_size_value_milli", "INTEGER"},
    {"receipt_items", "effective_size_unit", "TEXT"},
    {"receipt_items", "effective_size_source", "TEXT NOT NULL DEFAULT 'none'"},
    {"receipt_items", "source_kind", "TEXT NOT NULL DEFAULT 'manual'"},
    {"receipt_items", "source_extraction_id", "INTEGER"},
    {"receipt_items", "source_confidence_basis_points", "INTEGER"},
    {"receipt_items", "source_fingerprint", "TEXT NOT NULL DEFAULT ''"},
    {"receipt_items", "currency", "TEXT NOT NULL DEFAULT 'USD'"},
    {"receipt_items", "price_status", "TEXT NOT NULL DEFAULT 'review'"},
    {"receipt_items", "price_status_source", "TEXT NOT NULL DEFAULT 'automatic'"},
    {"receipt_items", "price_review_reason", "TEXT NOT NULL DEFAULT ''"},
    {"receipt_items", "price_curated_at", "TEXT"},
    {"categories", "active", "INTEGER NOT NULL DEFAULT 1 CHECK (active IN (0, 1))"},
    {"account_balance_snapshots", "evidence_type", "TEXT"},
    {"account_balance_snapshots", "evidence_record_id", "INTEGER"},
    {"mortgage_payment_actuals", "prior_balance_existed",
     "INTEGER NOT NULL DEFAULT 0 CHECK (prior_balance_existed IN (0, 1))"},
    {"mortgage_payment_actuals", "prior_balance_cents", "INTEGER"},
    {"mortgage_payment_actuals", "prior_balance_source", "TEXT"},
    {"mortgage_payment_actuals", "prior_balance_notes", "TEXT"},
    {"retirement_statement_records", "prior_balance_existed",
     "INTEGER NOT NULL DEFAULT 0 CHECK (prior_balance_existed IN (0, 1))"},
    {"retirement_statement_records", "prior_balance_cents", "INTEGER"},
    {"retirement_statement_records", "prior_balance_source", "TEXT"},
    {"retirement_statement_records", "prior_balance_notes", "TEXT"},
    {"categories", "essential", "INTEGER NOT NULL DEFAULT 0 CHECK (essential IN (0, 1))"},
    {"import_batches", "matched_count", "INTEGER NOT NULL DEFAULT 0"},
    {"planning_settings", "revision", "INTEGER NOT NULL DEFAULT 0"},
    {"transactions", "excluded_from_reports",
     "INTEGER NOT NULL DEFAULT 0 CHECK (excluded_from_reports IN (0, 1))"},
    {"transactions", "reporting_kind",
     "TEXT NOT NULL DEFAULT 'auto' CHECK (reporting_kind IN ("
     "'auto', 'income', 'expense', 'refund', 'transfer', 'loan', 'asset_sale'))"},
    {"transactions", "review_reason", "TEXT NOT NULL DEFAULT ''"},
    {"transactions", "duplicate_of_id", "INTEGER REFERENCES transactions(id) ON DELETE SET NULL"},
    {"transactions", "legacy_item_provenance",
     "INTEGER NOT NULL DEFAULT 0 CHECK (legacy_item_provenance IN (0, 1))"},
};

// reporting_kind allows the same seven values as the column in transactions; a new kind has to be
// allowed in both tables. Existing connections start with automatic import on and the schedule
// off. The day of the month stops at 28, a day that every month has. The time check looks at
// length alone, five characters as in '09:00'. trigger is quoted inside its check because it is an
// SQL keyword.
constexpr ColumnAddition ADDITIONS_QUEUE_AND_SCHEDULES[] = {
    {"reconciliation_queue", "excluded_from_reports",
     "INTEGER NOT NULL DEFAULT 0 CHECK (excluded_from_reports IN (0, 1))"},
    {"reconciliation_queue", "reporting_kind",
     "TEXT NOT NULL DEFAULT 'auto' CHECK (reporting_kind IN ("
     "'auto', 'income', 'expense', 'refund', 'transfer', 'loan', 'asset_sale'))"},
    {"reconciliation_queue", "review_reason", "TEXT NOT NULL DEFAULT ''"},
    {"reconciliation_queue", "resolution_action", "TEXT NOT NULL DEFAULT ''"},
    {"bank_sync_connections", "auto_import",
     "INTEGER NOT NULL DEFAULT 1 CHECK (auto_import IN (0, 1))"},
    {"bank_sync_connections", "schedule_cadence",
     "TEXT NOT NULL DEFAULT 'off' CHECK (schedule_cadence IN ('off', 'weekly', 'monthly'))"},
    {"bank_sync_connections", "schedule_weekday",
     "INTEGER NOT NULL DEFAULT 0 CHECK (schedule_weekday BETWEEN 0 AND 6)"},
    {"bank_sync_connections", "schedule_monthday",
     "INTEGER NOT NULL DEFAULT 1 CHECK (schedule_monthday BETWEEN 1 AND 28)"},
    {"bank_sync_connections", "schedule_time",
     "TEXT NOT NULL DEFAULT '09:00' CHECK (length(schedule_time) = 5)"},
    {"bank_sync_connections", "last_scheduled_at", "TEXT"},
    {"bank_sync_runs", "trigger",
     "TEXT NOT NULL DEFAULT 'manual' CHECK (\"trigger\" IN ('manual', 'scheduled'))"},
    {"bank_sync_runs", "heartbeat_at", "TEXT"},
    {"import_batches", "review_count", "INTEGER NOT NULL DEFAULT 0"},
    {"categories", "display_order", "INTEGER NOT NULL DEFAULT 100"},
};

// Adds each column its table lacks. Table, column and definition come from the fixed lists
// above, never from input.
void add_missing_columns(Db& db, std::span<const ColumnAddition> additions) {
    // Columns are appended in list order, which fixes their position in the table, so a new entry
    // belongs at the end of a list.
    for (const auto& addition : additions) {
        // Read afresh for each entry, so a column added a moment ago, or by an earlier run that
        // stopped halfway, is seen and skipped.
        const auto columns = db.table_columns(addition.table);
        // Only the name is compared. Changing a definition in a list therefore has no effect on a
        // profile that already has the column; widening a check there needs a step of its own.
        if (std::find(columns.begin(), columns.end(), addition.column) != columns.end()) continue;
        // The table must already exist, as ALTER TABLE cannot create it.
        db.execute("ALTER TABLE " + std::string(addition.table) + " ADD COLUMN \"" +
                   std::string(addition.column) + "\" " + std::string(addition.definition));
    }
}

// Indexes created after their columns exist. The database keeps each statement's text as written,
// line breaks included, so these texts stay exactly as older profiles received them.
constexpr std::string_view EXTERNAL_FLOW_SOURCE_KEY_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS account_external_flows_source_key_idx\n"
    "        ON account_external_flows(source_key) WHERE source_key <> ''";
// No two accounts may share a key, while any number may have none. The column is added as NULL, so
// the index can be built straight afterwards.
constexpr std::string_view LEGACY_SNAPSHOT_KEY_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS accounts_legacy_snapshot_key_idx\n"
    "        ON accounts(legacy_snapshot_key) WHERE legacy_snapshot_key IS NOT NULL";
// Finds the duplicates of a given transaction. The ON DELETE SET NULL on duplicate_of_id needs the
// same lookup whenever a transaction is deleted.
constexpr std::string_view DUPLICATE_OF_INDEX =
    "CREATE INDEX IF NOT EXISTS transactions_duplicate_idx ON transactions(duplicate_of_id)";
// Indexes of our own beyond the schema's (named "perf_", listed at the end of the schema file):
// the review pages find the few explicit transfers and pending rows of a ledger of any size
// through them rather than reading every row. Profiles that received them under their first
// names have those dropped.
constexpr std::string_view TRANSFER_KIND_INDEX =
    "CREATE INDEX IF NOT EXISTS perf_transactions_transfer_kind ON transactions(id)\n"
    "        WHERE reporting_kind = 'transfer'";
// Holds the pending rows alone, so it stays small as the ledger grows. A query has to carry the
// same status condition for the database to use it.
constexpr std::string_view PENDING_INDEX =
    "CREATE INDEX IF NOT EXISTS perf_transactions_pending ON transactions(id)\n"
    "        WHERE status = 'pending'";
// The transactions list walks the posted-date order and skips soft duplicates; with the
// duplicate link in the index, a deep page is counted off without reading the rows it passes.
constexpr std::string_view DATE_DUPLICATE_INDEX =
    "CREATE INDEX IF NOT EXISTS perf_transactions_date_duplicate\n"
    "        ON transactions(posted_date DESC, id DESC, duplicate_of_id)";
// Two statements in one text, so this goes through execute_script rather than execute.
constexpr std::string_view FIRST_NAMED_PERF_INDEXES =
    "DROP INDEX IF EXISTS transactions_transfer_kind_idx;\n"
    "DROP INDEX IF EXISTS transactions_pending_idx;";
// The fingerprint is unique within one receipt: two receipts may hold the same one, but one
// receipt may not hold it twice. Items with the empty default are left out, so a receipt can have
// many of them.
constexpr std::string_view SOURCE_FINGERPRINT_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS receipt_items_source_fingerprint_idx\n"
    "        ON receipt_items(receipt_id, source_fingerprint) WHERE source_fingerprint <> ''";

}  // namespace

// Runs exactly one stage per call. A stage without a case here leaves the switch and does nothing,
// so a new one needs both its enum value and a case.
void upgrade_schema(Db& db, SchemaStage stage) {
    switch (stage) {
        case SchemaStage::SCRIPT:
            // The script goes first because a new profile takes the full column forms from it. The
            // additions then find those columns present and skip them, and only an older profile
            // receives the looser forms.
            db.execute_script(SCHEMA);
            add_missing_columns(db, ADDITIONS_CATEGORY_MERGES_AND_SIMPLEFIN);
            // Needs source_key, which an older profile has only after the line above.
            db.execute(EXTERNAL_FLOW_SOURCE_KEY_INDEX);
            return;
        case SchemaStage::ACCOUNT_FLAGS:
            // Columns only: no index depends on them in this stage.
            add_missing_columns(db, ADDITIONS_ACCOUNT_FLAGS);
            return;
        case SchemaStage::ACCOUNT_ORDER:
            add_missing_columns(db, ADDITIONS_ACCOUNT_ORDER);
            // Supplies the uniqueness that the added column cannot declare itself, so the two
            // belong in the same stage.
            db.execute(LEGACY_SNAPSHOT_KEY_INDEX);
            return;
        case SchemaStage::ITEM_CATEGORIES:
            add_missing_columns(db, ADDITIONS_ITEM_CATEGORIES);
            return;
        case SchemaStage::PROVENANCE_AND_REPORTING:
            add_missing_columns(db, ADDITIONS_PROVENANCE_AND_REPORTING);
            // duplicate_of_id must exist by now; this index and DATE_DUPLICATE_INDEX both name it.
            db.execute(DUPLICATE_OF_INDEX);
            // Removes the indexes under their first names before creating the current ones, so a
            // profile does not maintain two copies of each. On a profile that never had them, IF
            // EXISTS makes this do nothing.
            db.execute_script(FIRST_NAMED_PERF_INDEXES);
            // Relies on reporting_kind from the list above.
            db.execute(TRANSFER_KIND_INDEX);
            db.execute(PENDING_INDEX);
            db.execute(DATE_DUPLICATE_INDEX);
            return;
        case SchemaStage::QUEUE_AND_SCHEDULES:
            // Expects the queue, bank sync, import and category tables to exist already.
            add_missing_columns(db, ADDITIONS_QUEUE_AND_SCHEDULES);
            return;
        // A stage of its own, separate from the one that adds source_fingerprint with an empty
        // default. By the time it runs, no receipt may hold the same non-empty fingerprint twice,
        // or creating the unique index fails.
        case SchemaStage::SOURCE_FINGERPRINT_INDEX:
            db.execute(SOURCE_FINGERPRINT_INDEX);
            return;
    }
}

// The row's presence is the whole answer; nothing else about the migration is read. The name is
// matched as given, so it must be spelled exactly as it was recorded.
bool is_migration_recorded(Db& db, std::string_view name) {
    return db.query_one("SELECT 1 FROM app_migrations WHERE name = :name", {{":name", name}})
        .has_value();
}

// Call this after the migration's work has succeeded: a name recorded too early would make a
// failed step look done. It is a plain insert that does not look for an earlier row, so ask
// is_migration_recorded first.
void record_migration(Db& db, std::string_view name) {
    db.execute("INSERT INTO app_migrations (name) VALUES (:name)", {{":name", name}});
}

}  // namespace quorvanta::shell
