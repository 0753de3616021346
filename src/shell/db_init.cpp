/*
 * Brings a profile's database up to the current schema and default data at each start, and offers
 * the category and clean-up helpers used afterwards. init_db runs one fixed sequence: the schema
 * script, then lists of columns to add, each placed before the index or data step that reads those
 * columns, then categories, the Cash account and duplicate receipt rows. Steps that must happen
 * once are guarded by a name in app_migrations; the others are written so that repeating them on
 * the next start does no harm. The sequence commits once at its end, and a failure rolls back and
 * passes the original exception on. Category lookups depend on the aliases, merges and active
 * flags that this sequence maintains.
 */
#include "shell/db_init.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <span>
#include <string>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta::shell {

namespace {

constexpr std::string_view DEFAULT_HOUSEHOLD_NAME = "My household";
constexpr std::size_t HOUSEHOLD_NAME_MAX = 100;
// This text is the key stored in app_migrations, so changing it would make the seeding run again
// on profiles that have already had it.
constexpr std::string_view DEFAULT_CATEGORIES_MIGRATION = "2026-08-default-categories-seeded-v1";
// Changing this key would renumber the categories of existing profiles by name and overwrite the
// order they hold now.
constexpr std::string_view CATEGORY_ORDER_MIGRATION = "2026-08-category-display-order-v1";
// Stored in price_review_reason of each row it applies to, so a new wording reaches only rows
// excluded from then on.
constexpr std::string_view DUPLICATE_SOURCE_ROW_REASON =
    "Duplicate source row retained for audit but excluded from price history.";

// A column an older profile may lack, with the definition it is added with. Some definitions
// are looser than the schema script's (no length or range check, no foreign key, no uniqueness):
// older profiles were upgraded with these forms, and new profiles get the full form from the
// script, so the forms here stay as they are.
struct ColumnAddition {
    std::string_view table;
    // Placed in double quotes when the statement is built, which lets a column carry an SQL
    // keyword such as "trigger" as its name.
    std::string_view column;
    // Must be a form that SQLite accepts in ADD COLUMN: no UNIQUE or PRIMARY KEY, and NOT NULL
    // only together with a default that is not null.
    std::string_view definition;
};

// Applied first, because the unique index on account_external_flows(source_key) is created right
// after it. Existing rows receive '' there, which that index leaves out.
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

// Has to be in place before default_reconciliation_start_dates, which reads reconciliation_enabled
// and fills reconciliation_start_date.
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

// Supplies legacy_snapshot_key for the unique index created next, and display_order and the key
// for ensure_cash_account later on.
constexpr ColumnAddition ADDITIONS_ACCOUNT_ORDER[] = {
    {"accounts", "display_order", "INTEGER NOT NULL DEFAULT 100"},
    // Uniqueness comes from accounts_legacy_snapshot_key_idx: ALTER TABLE cannot add it.
    {"accounts", "legacy_snapshot_key", "TEXT"},
    {"accounts", "planning_notes", "TEXT NOT NULL DEFAULT ''"},
    {"transactions", "retirement_excluded",
     "INTEGER NOT NULL DEFAULT 0 CHECK (retirement_excluded IN (0, 1))"},
};

// Precedes the backfill from splits. The empty default of category_source is what marks a row
// there as having no recorded origin yet.
constexpr ColumnAddition ADDITIONS_ITEM_CATEGORIES[] = {
    {"receipt_items", "product_id", "INTEGER REFERENCES products(id) ON DELETE SET NULL"},
    {"recurring_commitments", "start_date", "TEXT"},
    {"recurring_commitments", "end_date", "TEXT"},
    {"receipt_items", "category_id", "INTEGER REFERENCES categories(id) ON DELETE SET NULL"},
    {"receipt_items", "category_source", "TEXT NOT NULL DEFAULT ''"},
    {"receipt_items", "category_confidence_basis_points", "INTEGER"},
};

// Several later steps lean on this list: categories.active for seeding and hiding, duplicate_of_id
// for its index, and the fingerprint and price status columns for excluding duplicate rows. Old
// receipt items get an empty fingerprint and so are never taken for duplicates of each other.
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

// Must come before number_category_order, which writes categories.display_order. The limit of 28
// on schedule_monthday keeps the chosen day present in every month, February included.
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
    for (const auto& addition : additions) {
        // Reading the columns that exist now makes the function repeatable: a column from the
        // schema script or an earlier start is skipped, where a second ALTER TABLE for it would
        // fail.
        const auto columns = db.table_columns(addition.table);
        if (std::find(columns.begin(), columns.end(), addition.column) != columns.end()) continue;
        // SQL parameters cannot stand for table names, column names or definitions, so the
        // statement is joined as text. Rows already in the table take the definition's default, or
        // NULL when it has none.
        db.execute("ALTER TABLE " + std::string(addition.table) + " ADD COLUMN \"" +
                   std::string(addition.column) + "\" " + std::string(addition.definition));
    }
}

// The profile row, when missing. The name is trimmed and cut to 100 characters; a profile
// that already holds data may take over state kept by an older browser-side version.
void seed_household_profile(Db& db, std::string_view profile_name) {
    // The table's single profile row has id 1. Once it exists, its key, name and legacy flag stay
    // as they are, so a different profile_name on a later start changes nothing here.
    if (db.query_one("SELECT 1 FROM household_profile WHERE id = 1")) return;
    // Trimming first keeps leading blanks from using up the length limit, and turns a name made
    // only of blanks into an empty one, which then gets the default name.
    std::string name = text::cut(text::trim(profile_name), HOUSEHOLD_NAME_MAX);
    if (name.empty()) name = DEFAULT_HOUSEHOLD_NAME;
    // One row in any of the four tables is enough to make this true. The answer is stored with the
    // new profile row and is not worked out again, so data added later does not alter it.
    const bool held_data = db.scalar(R"sql(
        SELECT EXISTS (SELECT 1 FROM transactions)
            OR EXISTS (SELECT 1 FROM receipts)
            OR EXISTS (SELECT 1 FROM financial_snapshots)
            OR EXISTS (SELECT 1 FROM planning_settings))sql")
                               .as_int() != 0;
    db.execute(R"sql(
        INSERT INTO household_profile (id, profile_key, household_name, legacy_browser_state_allowed)
        VALUES (1, :profile_key, :household_name, :legacy))sql",
               {{":profile_key", crypto::random_hex(16)},
                {":household_name", name},
                {":legacy", held_data ? 1 : 0}});
}

// Accounts that track reconciliation start on the day it was switched on.
void default_reconciliation_start_dates(Db& db) {
    // COALESCE treats NULL and '' alike as "no date". The date filled in is the UTC day of this
    // start, and a date already present is left alone, so repeated starts do not move it.
    db.execute(R"sql(
        UPDATE accounts SET reconciliation_start_date = :today
        WHERE reconciliation_enabled = 1 AND COALESCE(reconciliation_start_date, '') = '')sql",
               {{":today", clock::utc_date(clock::now())}});
}

// Receipt items take the category of the saved split made from them, when that is unambiguous.
void backfill_item_categories_from_splits(Db& db) {
    // The count of exactly one is what makes the inner SELECT unambiguous. An item with one split
    // in category 7 becomes category 7; an item with two splits keeps NULL, even if both name the
    // same category.
    db.execute(R"sql(
        UPDATE receipt_items
        SET category_id = (SELECT s.category_id FROM transaction_splits AS s
                           WHERE s.receipt_item_id = receipt_items.id)
        WHERE category_id IS NULL
          AND (SELECT COUNT(*) FROM transaction_splits AS s
               WHERE s.receipt_item_id = receipt_items.id) = 1)sql");
    // Runs second because it needs the category set above. It also labels items that already had a
    // category equal to that of one of their splits, but skips any whose category_source is
    // filled. 10000 basis points is 100 percent.
    db.execute(R"sql(
        UPDATE receipt_items
        SET category_source = 'saved item split', category_confidence_basis_points = 10000
        WHERE category_id IS NOT NULL AND category_source = ''
          AND EXISTS (SELECT 1 FROM transaction_splits AS s
                      WHERE s.receipt_item_id = receipt_items.id
                        AND s.category_id = receipt_items.category_id))sql");
}

// Runs once per profile, so a default category that is later renamed or removed does not come back
// on the next start. The rows and the migration record share the start-up transaction and are kept
// or lost together.
void seed_default_categories(Db& db) {
    if (is_migration_recorded(db, DEFAULT_CATEGORIES_MIGRATION)) return;
    // An existing category of the name is kept as it is, an inactive one included.
    for (const auto name : DEFAULT_CATEGORIES) {
        db.execute(R"sql(
            INSERT INTO categories (name, active)
            SELECT :name, 1
            WHERE NOT EXISTS (SELECT 1 FROM categories WHERE name = :name COLLATE NOCASE))sql",
                   {{":name", name}});
    }
    record_migration(db, DEFAULT_CATEGORIES_MIGRATION);
}

// Runs once, after seeding so that the default categories are numbered too. A second run would
// replace any order set since then.
void number_category_order(Db& db) {
    if (is_migration_recorded(db, CATEGORY_ORDER_MIGRATION)) return;
    // Positions are spaced by ten: the first name gets 10, the third gets 30. The id settles the
    // order of names that differ only in case, so the numbering is the same whichever way the rows
    // are read.
    db.execute(R"sql(
        UPDATE categories SET display_order = ordered.position * 10
        FROM (SELECT id, ROW_NUMBER() OVER (ORDER BY name COLLATE NOCASE, id) AS position
              FROM categories) AS ordered
        WHERE ordered.id = categories.id)sql");
    record_migration(db, CATEGORY_ORDER_MIGRATION);
}

// The category a canonical name means now: found by name or through an alias, then followed
// along its merges to the category that absorbed it.
std::int64_t resolve_canonical_category(Db& db, std::string_view canonical) {
    // A category's own name wins over an alias here, the reverse of get_or_create_category.
    // Inactive categories match as well, since a merged one must still be found before its merge
    // can be followed.
    std::optional<std::int64_t> id =
        db.scalar("SELECT id FROM categories WHERE name = :name COLLATE NOCASE",
                  {{":name", canonical}})
            .opt_int();
    if (!id) {
        id = db.scalar("SELECT category_id FROM category_aliases WHERE alias_name = :name",
                       {{":name", canonical}})
                 .opt_int();
    }
    if (!id) {
        // Reached when neither a category nor an alias carries the name. The exception ends the
        // start, and init_db rolls the transaction back.
        throw StartupError("Default category namespace is missing " + std::string(canonical) + ".");
    }
    // Holds each id already passed, so that a loop ends in an error instead of running forever.
    // With 5 merged into 9 and 9 merged into nothing, the result is 9; with 9 merged back into 5,
    // inserting 5 again fails and throws.
    std::set<std::int64_t> visited{*id};
    std::int64_t current = *id;
    while (true) {
        const auto row = db.query_one("SELECT merged_into_id FROM categories WHERE id = :id",
                                      {{":id", current}});
        if (!row) throw StartupError("Default category merge target is missing.");
        const auto next = (*row)["merged_into_id"].opt_int();
        if (!next) return current;
        if (!visited.insert(*next).second) {
            throw StartupError("Default category merge chain contains a cycle.");
        }
        current = *next;
    }
}

// Runs at every start, after seeding, because each canonical name must lead to a category. An
// alias that exists already is pointed at the current end of the merge chain, so it follows merges
// made since the last start.
void apply_category_aliases(Db& db) {
    for (const auto& [alias, canonical] : CATEGORY_ALIASES) {
        const std::int64_t category_id = resolve_canonical_category(db, canonical);
        db.execute(R"sql(
            INSERT INTO category_aliases (alias_name, category_id) VALUES (:alias, :category_id)
            ON CONFLICT (alias_name) DO UPDATE SET category_id = excluded.category_id)sql",
                   {{":alias", alias}, {":category_id", category_id}});
        // A category of the alias's name would compete with the alias for the same rows.
        db.execute("UPDATE categories SET active = 0 WHERE name = :alias COLLATE NOCASE",
                   {{":alias", alias}});
    }
}

// Runs at every start, so a category with one of these names that was made active again is hidden
// once more. The rows are only switched off, and records that refer to them keep their category.
void hide_legacy_categories(Db& db) {
    for (const auto name : LEGACY_HIDDEN_CATEGORIES) {
        db.execute("UPDATE categories SET active = 0 WHERE name = :name COLLATE NOCASE",
                   {{":name", name}});
    }
}

// Every profile has a Cash account that stands for the legacy cash_cents column.
void ensure_cash_account(Db& db) {
    // The unique index on legacy_snapshot_key allows one holder of 'cash_cents'. If an account of
    // another name has it, ON CONFLICT DO NOTHING skips the insert instead of failing the start.
    db.execute(R"sql(
        INSERT INTO accounts (name, kind, balance_side, include_in_position, display_order,
                              legacy_snapshot_key)
        SELECT 'Cash', 'cash', 'asset', 0, 10, 'cash_cents'
        WHERE NOT EXISTS (SELECT 1 FROM accounts WHERE name = 'Cash' COLLATE NOCASE)
        ON CONFLICT DO NOTHING)sql");
    // Restores these three values at each start whatever they were changed to. include_in_position
    // is left out, so a later choice there survives.
    db.execute(R"sql(
        UPDATE accounts SET kind = 'cash', balance_side = 'asset', display_order = 10
        WHERE name = 'Cash' COLLATE NOCASE)sql");
    // Gives the key to a Cash account that lacks one, and only while no account holds it, because
    // a second holder would break the unique index.
    db.execute(R"sql(
        UPDATE accounts SET legacy_snapshot_key = 'cash_cents'
        WHERE name = 'Cash' COLLATE NOCASE AND COALESCE(legacy_snapshot_key, '') = ''
          AND NOT EXISTS (SELECT 1 FROM accounts WHERE legacy_snapshot_key = 'cash_cents'))sql");
}

// Older readers could store one source line twice; the first stays, the others are kept for
// audit but leave price history, which lets the unique fingerprint index be created.
void exclude_duplicate_source_rows(Db& db) {
    // With ids 4, 7 and 9 sharing a receipt and fingerprint, 7 and 9 are excluded and 4 stays. The
    // lowest id is never changed, so the others find it in whatever order rows are updated.
    // Clearing the fingerprint takes the excluded rows out of the unique index and out of this
    // statement on later starts.
    db.execute(R"sql(
        UPDATE receipt_items
        SET price_status = 'excluded', price_status_source = 'automatic',
            price_review_reason = :reason, source_fingerprint = ''
        WHERE source_fingerprint <> ''
          AND EXISTS (SELECT 1 FROM receipt_items AS first
                      WHERE first.receipt_id = receipt_items.receipt_id
                        AND first.source_fingerprint = receipt_items.source_fingerprint
                        AND first.id < receipt_items.id))sql",
               {{":reason", DUPLICATE_SOURCE_ROW_REASON}});
}

// The order matters throughout: columns come before the indexes and updates that use them, and
// data is cleaned before a unique index covers it. Everything here runs on each start, so a new
// step must either be harmless when repeated or be guarded by a migration record.
void run_startup_steps(Db& db, std::string_view profile_name) {
    db.execute_script(SCHEMA);
    add_missing_columns(db, ADDITIONS_CATEGORY_MERGES_AND_SIMPLEFIN);
    // The WHERE clause limits uniqueness to filled keys, so any number of flows may keep the empty
    // default.
    db.execute(R"sql(
        CREATE UNIQUE INDEX IF NOT EXISTS account_external_flows_source_key_idx
        ON account_external_flows(source_key) WHERE source_key <> '')sql");
    // The one transaction of start-up begins with the profile insert on a new profile, and
    // otherwise with the start-date update below; the schema statements before take effect
    // at once, and every later one is part of it.
    seed_household_profile(db, profile_name);
    add_missing_columns(db, ADDITIONS_ACCOUNT_FLAGS);
    default_reconciliation_start_dates(db);
    add_missing_columns(db, ADDITIONS_ACCOUNT_ORDER);
    // Has to exist before ensure_cash_account, whose insert relies on this index to detect that
    // 'cash_cents' is taken.
    db.execute(R"sql(
        CREATE UNIQUE INDEX IF NOT EXISTS accounts_legacy_snapshot_key_idx
        ON accounts(legacy_snapshot_key) WHERE legacy_snapshot_key IS NOT NULL)sql");
    add_missing_columns(db, ADDITIONS_ITEM_CATEGORIES);
    backfill_item_categories_from_splits(db);
    add_missing_columns(db, ADDITIONS_PROVENANCE_AND_REPORTING);
    db.execute(
        "CREATE INDEX IF NOT EXISTS transactions_duplicate_idx ON transactions(duplicate_of_id)");
    add_missing_columns(db, ADDITIONS_QUEUE_AND_SCHEDULES);
    // These four steps build on each other: seeding supplies the names, numbering covers the
    // seeded rows, aliases resolve to them, and hiding comes last so that a legacy name ends up
    // inactive.
    seed_default_categories(db);
    number_category_order(db);
    apply_category_aliases(db);
    hide_legacy_categories(db);
    run_dated_migrations(db, DatedMigrationPhase::BEFORE_CASH_ACCOUNT);
    ensure_cash_account(db);
    run_dated_migrations(db, DatedMigrationPhase::AFTER_CASH_ACCOUNT);
    exclude_duplicate_source_rows(db);
    db.execute(R"sql(
        CREATE UNIQUE INDEX IF NOT EXISTS receipt_items_source_fingerprint_idx
        ON receipt_items(receipt_id, source_fingerprint) WHERE source_fingerprint <> '')sql");
    // The only commit of the sequence. An exception before this point leaves the transaction open
    // for init_db to roll back.
    db.commit();
}

}  // namespace

// Can be called on a new or an existing profile. Columns added before the transaction opened may
// remain after a failure; the next start finds them present and skips them.
void init_db(Db& db, std::string_view profile_name) {
    try {
        run_startup_steps(db, profile_name);
    } catch (...) {
        // Nothing of a failed start is kept, and the original failure is the one reported.
        if (db.in_transaction()) {
            // The inner handler keeps a failed rollback from replacing the first error: once it
            // ends, the bare throw below passes on the exception that stopped the start.
            try {
                db.rollback();
            } catch (const DbError&) {
                // Closing the connection discards the work all the same.
            }
        }
        throw;
    }
}

void run_dated_migrations(Db& db, DatedMigrationPhase phase) {
    // The migrations of DATED_MIGRATIONS_BEFORE_CASH_ACCOUNT and
    // DATED_MIGRATIONS_AFTER_CASH_ACCOUNT are not built yet. Until they are, nothing is recorded
    // for them, so each runs on the first start that has it.
    static_cast<void>(db);
    static_cast<void>(phase);
}

// The presence of the name is the whole record. The app_migrations table must exist already, which
// is why the schema script runs first.
bool is_migration_recorded(Db& db, std::string_view name) {
    return db.query_one("SELECT 1 FROM app_migrations WHERE name = :name", {{":name", name}})
        .has_value();
}

// Does not commit, so the record becomes permanent together with the work it stands for. Callers
// check is_migration_recorded first, since this is a plain insert with no handling of a repeated
// name.
void record_migration(Db& db, std::string_view name) {
    db.execute("INSERT INTO app_migrations (name) VALUES (:name)", {{":name", name}});
}

// Returns the number of rows removed from both tables together. It commits on its own, so anything
// the caller has open on the same connection is committed with it.
int remove_expired_staged_imports(Db& db) {
    // The cutoff is passed as text, so it has to share the layout of the stored created_at values
    // for the comparison to follow time. A row exactly 24 hours old stays, because the test is
    // strictly less than.
    const std::string cutoff = clock::sql_timestamp(clock::now() - std::chrono::hours(24));
    db.execute("DELETE FROM staged_imports WHERE created_at < :cutoff", {{":cutoff", cutoff}});
    // The count belongs to the latest statement, so it must be read before the second DELETE
    // replaces it.
    int removed = db.changes();
    // The status test protects history imports that have moved past the staged state, however old
    // they are.
    db.execute(R"sql(
        DELETE FROM statement_history_imports WHERE status = 'staged' AND created_at < :cutoff)sql",
               {{":cutoff", cutoff}});
    removed += db.changes();
    db.commit();
    return removed;
}

// Yields no id for a blank name, for an alias whose category is inactive, and for an inactive
// category of the same name; a hidden category is neither revived nor duplicated. It does not
// commit, so a new category lasts only if the caller commits.
std::optional<std::int64_t> get_or_create_category(Db& db, std::string_view name) {
    const std::string trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    // An alias decides on its own, even when a category of the same name exists.
    if (const auto alias = db.query_one(R"sql(
            SELECT c.id, c.active FROM category_aliases AS a
            LEFT JOIN categories AS c ON c.id = a.category_id
            WHERE a.alias_name = :name)sql",
                                        {{":name", trimmed}})) {
        // The LEFT JOIN returns a row for every matching alias, even one without its category, so
        // an alias name does not go on to the insert below.
        if ((*alias)["active"].as_int() != 1) return std::nullopt;
        return (*alias)["id"].opt_int();
    }
    // A new category goes to the end of the list: with 120 as the highest display_order it gets
    // 130, and in an empty table 10. Inactive categories count towards the maximum, and one with
    // the same name, ignoring case, prevents the insert.
    db.execute(R"sql(
        INSERT INTO categories (name, active, display_order)
        SELECT :name, 1, COALESCE((SELECT MAX(display_order) FROM categories), 0) + 10
        WHERE NOT EXISTS (SELECT 1 FROM categories WHERE name = :name COLLATE NOCASE))sql",
               {{":name", trimmed}});
    // Reading back by name serves both a category just inserted and one that was there before. The
    // active test turns a hidden namesake into no result.
    return db
        .scalar("SELECT id FROM categories WHERE name = :name COLLATE NOCASE AND active = 1",
                {{":name", trimmed}})
        .opt_int();
}

// The bound flag switches the name filter off inside the query, so one statement serves both
// cases. Name and id settle equal display_order values, which keeps the list stable between calls.
std::vector<Row> active_category_rows(Db& db, bool include_transfers) {
    return db.query(R"sql(
        SELECT id, name, essential, display_order FROM categories
        WHERE active = 1 AND (:include_transfers = 1 OR name <> 'Transfers' COLLATE NOCASE)
        ORDER BY display_order, name COLLATE NOCASE, id)sql",
                    {{":include_transfers", include_transfers}});
}

// Sorts by the same three keys as active_category_rows, so both present categories in one order.
// Here 'Transfers' is not filtered out.
std::vector<std::string> ordered_category_names(Db& db, bool include_inactive) {
    std::vector<std::string> names;
    for (const auto& row : db.query(R"sql(
            SELECT name FROM categories WHERE :include_inactive = 1 OR active = 1
            ORDER BY display_order, name COLLATE NOCASE, id)sql",
                                    {{":include_inactive", include_inactive}})) {
        names.push_back(row["name"].as_text());
    }
    return names;
}

// The clear refund words are tested first and decide alone, so "Tax return refund" is true. A bare
// "return" counts only if "tax return" appears nowhere in the text: "Return of shoes" is true,
// "Tax return fee" is false.
bool is_explicit_refund(std::string_view description) {
    // The patterns are static and so built once, on the first call. The \b on both sides demands
    // whole words, so "nonrefundable" and "returns" do not match.
    static const Regex refund_word(R"re(\b(?:refund|refunded|returned|rebate)\b)re");
    static const Regex return_word(R"re(\breturn\b)re");
    static const Regex tax_return(R"re(\btax\s+return\b)re");
    // The patterns are in lower case, so the description has to be folded before they are applied.
    const std::string folded = text::casefold(description);
    if (refund_word.contains(folded)) return true;
    return return_word.contains(folded) && !tax_return.contains(folded);
}

}  // namespace quorvanta::shell
