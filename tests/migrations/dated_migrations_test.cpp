/*
 * Runs start-up's dated data migrations against real database files and checks the rows they
 * leave. A profile is built from an SQL fixture, the migrations outside the group under test are
 * recorded as already applied, and app::init_db then has just that group left to run. Results are
 * read back as joined text rows and compared with literal tables, or a whole-profile dump taken
 * before a start is compared with one taken after it. The remaining tests cover a new profile, a
 * profile with everything recorded, a start that fails midway, and a household's own category
 * choice. Setup has to be finished before init_db is called, because what is recorded at that
 * moment decides what runs.
 */
#include "app/migrations/dated_migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "shell/profile_fixture.hpp"
#include "shell/schema.hpp"
#include "support/pinned_clock.hpp"

using namespace quorvanta;
using namespace quorvanta::testing;

namespace {

// The instant the clock is pinned to, and below it the same instant in the form the timestamp
// columns hold. The two have to change together, and the expected rows also spell out the date
// part, 2025-06-15, as the reconciliation start date of accounts 2, 4 and 5.
constexpr const char* MIGRATED_AT = "2025-06-15T12:00:00+00:00";
constexpr const char* MIGRATED_STAMP = "2025-06-15 12:00:00";
// Expected as the note on months that the migration closes itself. A month that was already closed
// keeps its own note, as 2024-01 does in the reporting_kinds.sql case.
constexpr const char* BASELINE_NOTE =
    "Upgrade baseline: existing historical ledger treated as reviewed";
constexpr const char* MIGRATED_BALANCE = "Migrated from legacy monthly snapshot";
constexpr const char* UNRECONCILED =
    "Receipt is not reconciled to one canonical counted USD purchase.";

// An older profile built from one of our fixtures; `present_shape` loads it over the schema
// script, otherwise the fixture brings its tables in the shapes they had.
std::unique_ptr<Db> older_profile(const TempDir& dir, const std::string& fixture,
                                  bool present_shape) {
    // The schema script has to come before the fixture here, since the fixture then fills tables
    // the script created. The file lives inside the caller's TempDir, so the directory must
    // outlive the returned Db; the tests get this by declaring the directory first.
    auto db = Db::open(profile_path(dir));
    if (present_shape) db->execute_script(shell::SCHEMA);
    db->execute_script(read_fixture("migrations/" + fixture));
    return db;
}

// The rows of a query, each as its values joined by "|".
std::vector<std::string> rows_of(Db& db, const std::string& sql) {
    // Values are compared as text, so a count of zero is expected as "0", and a query without rows
    // gives an empty vector. A "|" inside a value is not escaped, so it would look like a column
    // break.
    std::vector<std::string> out;
    for (const Row& row : db.query(sql)) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // An empty value still gets its separators, which is why an uncategorised row reads
            // "4|-1000||0|auto|..." with two bars side by side.
            if (i > 0) line += "|";
            line += row[i].as_text();
        }
        out.push_back(line);
    }
    return out;
}

// Rebuilds the external id expected for a Discover card row, by hashing a fixed prefix and the
// row's own fields. The amount in the material is the one after sign conversion, -4500 for a
// purchase. The last field is an occurrence number: transactions 1 and 3 agree in date, merchant,
// amount and category, so they end in 1 and 2 and still get different ids, which the UNIQUE
// constraint on external_id demands.
std::string card_identity(const std::string& material) {
    return "csv:" + crypto::sha256_hex("discover|Discover Card|" + material);
}

// One query and the rows it must return, in order. A query that can return several rows needs an
// ORDER BY, or the comparison would depend on the order in which SQLite happens to find them.
struct Expectation {
    std::string query;
    std::vector<std::string> rows;
};

// A group of migrations, the older profile they are meant for, and the rows they leave.
struct GroupCase {
    // File name below the fixtures' "migrations/" directory; it also labels this group's failure
    // messages.
    const char* fixture;
    bool present_shape;
    // Names of the migrations left unrecorded, so that start-up runs them. They must match the
    // registered names exactly: a misspelt one matches nothing, and the migration that was meant
    // gets recorded as applied and is skipped.
    std::vector<std::string> runs;
    std::vector<Expectation> expected;
};

// The five groups name 3 + 4 + 6 + 3 + 2 = 18 migrations. Event rows are read in id order, so
// their order also pins the order of the work: in the card case the sign conversions of 1, 2 and 3
// come first, then the transfers 2, 6 and 7, then the verification debit 8, and last the scope
// corrections of 4 and 5. A filter such as "id > 2" leaves out the events with lower ids.
std::vector<GroupCase> group_cases() {
    // A std::string, because the expected rows append it to literals and two character pointers
    // cannot be added. The rows that append MIGRATED_BALANCE or UNRECONCILED wrap their literal in
    // std::string for the same reason.
    const std::string stamp = MIGRATED_STAMP;
    // Some expected values pin edge cases. Monthly balances are dated to the last day of their
    // month: 1900 divides by 100 but not by 400, so February ends on the 28th, while 2000 and 2024
    // are leap years and give the 29th. The balance noted "typed" keeps its 1111. Sizes are in
    // thousandths, so one gallon is 1000. The setting "teller" must survive the provider's
    // removal, and the grocery tables must remain but be empty, which the summed counts check as a
    // single "0".
    return {
        {"card_exports.sql",
         false,
         {"2026-08-discover-signs-and-transfer-exclusion",
          "2026-08-account-verification-transfer-exclusion",
          "2026-08-discover-card-scope-correction-v3"},
         {
             {R"sql(SELECT t.id, t.amount_cents, COALESCE(c.name, ''), t.excluded_from_reports,
                           t.reporting_kind, t.updated_at
                    FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
                    ORDER BY t.id)sql",
              {"1|-4500|Shopping|0|auto|2024-03-06 00:00:00", "2|30000|Transfers|1|auto|" + stamp,
               "3|-4500|Shopping|0|auto|2024-03-06 00:00:00", "4|-1000||0|auto|" + stamp,
               "5|-2500|Transfers|0|auto|" + stamp, "6|-50000|Transfers|1|auto|" + stamp,
               "7|-2000|Transfers|1|auto|" + stamp, "8|-1|Transfers|1|auto|" + stamp,
               "9|-1234|Shopping|0|auto|2024-03-16 00:00:00"}},
             {"SELECT id, external_id FROM transactions WHERE id <= 5 ORDER BY id",
              {"1|" + card_identity("2024-03-05|AMAZON MKTP|-4500|Shopping|Discover Card||1"),
               "2|" + card_identity("2024-03-07|INTERNET PAYMENT - THANK YOU|30000|Transfers|"
                                    "Discover Card||1"),
               "3|" + card_identity("2024-03-05|AMAZON MKTP|-4500|Shopping|Discover Card||2"),
               "4|csv:old-4", "5|csv:old-5"}},
             {"SELECT transaction_id, action, score, details FROM reconciliation_events "
              "WHERE id > 2 ORDER BY id",
              {"1|discover_sign_normalized|100|"
               "Converted Discover CSV card charges to ledger cash-flow signs",
               "2|discover_sign_normalized|100|"
               "Converted Discover CSV card charges to ledger cash-flow signs",
               "3|discover_sign_normalized|100|"
               "Converted Discover CSV card charges to ledger cash-flow signs",
               "2|transfer_classified|100|"
               "Excluded account-to-account or credit-card payment from financial reports",
               "6|transfer_classified|100|"
               "Excluded account-to-account or credit-card payment from financial reports",
               "7|transfer_classified|100|"
               "Excluded account-to-account or credit-card payment from financial reports",
               "8|transfer_classified|100|"
               "Excluded account-verification debit/credit from financial reports",
               "4|discover_scope_corrected|100|"
               "Reversed legacy card-CSV sign handling on a non-card Discover source",
               "5|discover_scope_corrected|100|"
               "Reversed legacy card-CSV sign handling on a non-card Discover source"}},
         }},
        {"reporting_kinds.sql",
         true,
         {"2026-08-preserve-legacy-item-provenance-v2", "2026-08-reporting-kind-semantics-v2",
          "2026-08-explicit-month-reconciliation", "2026-08-default-essential-categories-v1"},
         {
             {R"sql(SELECT t.id, t.reporting_kind, COALESCE(c.name, ''), t.excluded_from_reports,
                           t.legacy_item_provenance, t.updated_at
                    FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
                    ORDER BY t.id)sql",
              {"1|auto|Home|0|0|old", "2|refund|Home|0|0|" + stamp, "3|auto|Home|0|0|old",
               "4|auto|Garden|0|0|old", "5|refund|Refunds|0|0|" + stamp, "6|asset_sale||0|0|old",
               "7|transfer||0|0|old", "8|transfer||0|0|old", "9|transfer|Transfers|1|0|" + stamp,
               "10|auto||0|0|old", "11|auto|Groceries|0|1|old", "12|auto|Groceries|0|1|old",
               "13|auto|Groceries|0|0|old", "14|auto|Home|0|0|old", "15|auto|Home|0|0|old"}},
             {"SELECT transaction_id, action, score, details FROM reconciliation_events "
              "WHERE id > 3 ORDER BY id",
              {"9|reporting_kind_corrected|100|"
               "Returned ambiguous Discover credit to excluded review state",
               "7|reporting_kind_classified|100|"
               "Classified as a transfer and excluded from income/spending",
               "8|reporting_kind_classified|100|"
               "Classified as a transfer and excluded from income/spending",
               "9|reporting_kind_classified|100|"
               "Classified as a transfer and excluded from income/spending",
               "6|reporting_kind_classified|100|"
               "Classified bond proceeds as an asset sale rather than income",
               "2|reporting_kind_classified|100|"
               "Classified merchant credit as a refund rather than income",
               "5|reporting_kind_classified|100|"
               "Classified merchant credit as a refund rather than income"}},
             {"SELECT month, closed_at, note FROM month_reconciliations ORDER BY month",
              {"2024-01|2024-02-01 00:00:00|Reviewed and closed in Quorvanta",
               "2024-02|" + stamp + "|" + BASELINE_NOTE, "2024-03|" + stamp + "|" + BASELINE_NOTE,
               "2024-04|" + stamp + "|" + BASELINE_NOTE, "2024-05|" + stamp + "|" + BASELINE_NOTE}},
             {"SELECT name FROM categories WHERE essential = 1 ORDER BY name COLLATE NOCASE",
              {"Auto", "Gas", "Groceries", "Health", "Home", "Insurance", "Internet", "Medication",
               "Mortgage + HOA", "Phone Bill", "Rent", "Tax", "Utilities"}},
         }},
        {"accounts_and_balances.sql",
         true,
         {"2026-08-generic-account-balances-v1", "2026-08-high-confidence-account-types-v1",
          "2026-08-simplefin-investment-activity-v1",
          "2026-08-simplefin-investment-contribution-netting-v2",
          "2026-08-simplefin-liability-activity-v1",
          "2026-08-validate-baseline-reconciliations-v1"},
         {
             {R"sql(SELECT id, name, kind, balance_side, include_in_position, include_in_retirement,
                           display_order, COALESCE(legacy_snapshot_key, ''), reconciliation_enabled,
                           COALESCE(reconciliation_start_date, '')
                    FROM accounts ORDER BY id)sql",
              {"1|Cash|cash|asset|1|0|10|cash_cents|0|",
               "2|hysa|savings|asset|1|0|20|ally_savings_cents|1|2025-06-15",
               "3|Old Brokerage|brokerage|asset|1|1|30|merrill_taxable_cents|0|",
               "4|Discover It Card|credit_card|liability|0|0|100||1|2025-06-15",
               "5|Bank of America|checking|asset|0|0|100||1|2025-06-15",
               "6|Brokerage Feed|brokerage|asset|0|0|100||0|",
               "7|Home Loan|mortgage|asset|0|0|100||0|",
               "8|Roth IRA|roth_ira|asset|1|1|40|roth_ira_cents|0|",
               "9|Roth 401(k)|roth_401k|asset|1|1|50|roth_401k_cents|0|",
               "10|Mortgage|mortgage|liability|1|0|60|mortgage_debt_cents|0|",
               "11|Other debt|loan|liability|1|0|70|parents_debt_cents|0|"}},
             {"SELECT account_id, as_of_date, balance_cents, source, notes "
              "FROM account_balance_snapshots ORDER BY account_id, as_of_date",
              {std::string("1|2023-02-28|900|manual|") + MIGRATED_BALANCE,
               "1|2024-02-29|1111|manual|typed",
               std::string("2|2024-02-29|50000|workbook|") + MIGRATED_BALANCE,
               std::string("8|1900-02-28|5|manual|") + MIGRATED_BALANCE,
               std::string("8|2000-02-29|7|manual|") + MIGRATED_BALANCE,
               std::string("10|2024-02-29|2000000|workbook|") + MIGRATED_BALANCE}},
             {"SELECT id, excluded_from_reports, reporting_kind, COALESCE(category_id, '') "
              "FROM transactions ORDER BY id",
              {"1|1|auto|", "2|1|auto|", "3|1|auto|", "4|0|auto|", "5|0|auto|3"}},
             {"SELECT account_id, effective_date, amount_cents, flow_type "
              "FROM account_external_flows",
              {"6|2024-05-01|15000|contribution"}},
             {"SELECT month FROM month_reconciliations ORDER BY month", {"2024-03"}},
             {"SELECT entity_id, action, COALESCE(before_json, 'null'), "
              "COALESCE(after_json, 'null'), details FROM audit_log WHERE entity_type = 'month'",
              {"2024-04|reopened_by_validation|null|null|"
               "Upgrade baseline conflicted with current month-close blockers"}},
         }},
        {"receipt_items.sql",
         true,
         {"2026-08-recompute-receipt-product-names-v4", "2026-08-editable-product-catalog-v1",
          "2026-08-price-observation-provenance-v1"},
         {
             {"SELECT id, canonical_name FROM products ORDER BY id",
              {"1|Bananas", "2|bread", "3|eggs", "4|soap", "5|whole milk"}},
             {"SELECT alias_name, product_id, source FROM product_aliases ORDER BY alias_name",
              {"Bananas|1|receipt history", "Bread|2|receipt history", "Eggs|3|receipt history",
               "Soap|4|receipt history", "Whole Milk 1 gal|5|receipt history"}},
             {R"sql(SELECT id, normalized_name, product_id,
                           COALESCE(effective_size_value_milli, ''),
                           COALESCE(effective_size_unit, ''), effective_size_source, source_kind,
                           currency, price_status, price_review_reason
                    FROM receipt_items ORDER BY id)sql",
              {"1|whole milk|5|1000|gal|explicit|legacy receipt item|USD|included|",
               "2|bananas|1|1000|lb|catalog|legacy receipt item|USD|included|",
               "3|eggs|3|||none|legacy receipt item|USD|review|"
               "Package size has a value or unit, but not both.",
               "4|whole milk|5|1000|gal|explicit|legacy receipt item|USD|review|"
               "Another receipt already supplies price observations for this payment.",
               std::string("5|bread|2|||none|legacy receipt item|USD|review|") + UNRECONCILED,
               std::string("6|bread|2|||none|legacy receipt item|USD|review|") + UNRECONCILED,
               std::string("7|soap|4|||none|legacy receipt item|USD|review|") + UNRECONCILED}},
         }},
        {"retired_storage.sql",
         true,
         {"2026-08-retire-flipp-cache-v1", "2026-08-remove-teller-provider-v1"},
         {
             {"SELECT name FROM sqlite_master WHERE type = 'table' "
              "AND (name LIKE 'grocery%' OR name LIKE 'teller%') ORDER BY name",
              {"grocery_lookup_runs", "grocery_search_job_items", "grocery_search_jobs"}},
             {"SELECT (SELECT COUNT(*) FROM grocery_search_jobs) + "
              "(SELECT COUNT(*) FROM grocery_search_job_items) + "
              "(SELECT COUNT(*) FROM grocery_lookup_runs)",
              {"0"}},
             {"SELECT key FROM app_settings ORDER BY key", {"simplefin_mode", "teller"}},
             {"SELECT entity_type, entity_id, action, COALESCE(before_json, 'null'), "
              "COALESCE(after_json, 'null'), details FROM audit_log",
              {"app_migration|2026-08-remove-teller-provider-v1|provider_removed|null|null|"
               "Removed retired bank-provider storage (teller_transaction_links=3, "
               "teller_sync_runs=0, teller_accounts=2, teller_enrollments=1); removed 3 public "
               "setting(s)."}},
         }},
    };
}

// The dated migrations' names in the order they run.
std::vector<std::string> dated_migration_names() {
    // The phases are walked in the order start-up uses them, so the result is in running order and
    // not sorted; callers that compare it with recorded names have to sort it first.
    std::vector<std::string> names;
    for (const auto phase : {app::DatedMigrationPhase::BEFORE_CASH_ACCOUNT,
                             app::DatedMigrationPhase::AFTER_CASH_ACCOUNT}) {
        for (const auto& migration : app::dated_migrations(phase))
            names.emplace_back(migration.name);
    }
    return names;
}

// Records every dated migration outside the group as applied, so that only the group runs.
void record_other_groups(Db& db, const std::vector<std::string>& runs) {
    // Needs the app_migrations table to exist, so it comes after the fixture is loaded. When the
    // group is the full list of dated names, nothing is inserted and all of them run.
    for (const std::string& name : dated_migration_names()) {
        if (std::find(runs.begin(), runs.end(), name) != runs.end()) continue;
        db.execute("INSERT INTO app_migrations (name) VALUES (:name)", {{":name", name}});
    }
}

// Sorted by name so that it can be compared directly with every_migration_name, whatever order the
// migrations were recorded in.
std::vector<std::string> recorded_migrations(Db& db) {
    return rows_of(db, "SELECT name FROM app_migrations ORDER BY name");
}

// Every name a started profile has recorded, in name order.
std::vector<std::string> every_migration_name() {
    std::vector<std::string> names = dated_migration_names();
    // Start-up records these two names as well, although neither phase's list holds them.
    names.insert(names.end(),
                 {"2026-08-category-display-order-v1", "2026-08-default-categories-seeded-v1"});
    // Plain string order agrees with SQLite's default byte-wise ordering of text, on which the
    // comparison with recorded_migrations relies.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Gives each group a fresh profile, so that one group's data cannot affect another's. The first
// start is checked against the expected rows and the full list of recorded names; the second must
// leave the dump as it was.
TEST(DatedMigrations, EachGroupOfAnOlderProfileIsBroughtUpToDateOnceAndASecondStartChangesNothing) {
    // Must be in place before init_db runs, since expected rows contain MIGRATED_STAMP.
    PinnedClock pinned(MIGRATED_AT);
    for (const GroupCase& group : group_cases()) {
        TempDir dir;
        auto db = older_profile(dir, group.fixture, group.present_shape);
        record_other_groups(*db, group.runs);
        // The setup is committed before the start, so that start-up does not meet a transaction
        // left open by the inserts.
        db->commit();
        app::init_db(*db, "");
        for (const Expectation& expectation : group.expected) {
            EXPECT_EQ(rows_of(*db, expectation.query), expectation.rows)
                << group.fixture << "\nquery: " << expectation.query;
        }
        // The group's own names must now be recorded next to those inserted by hand. This catches
        // a migration that changed rows but did not record itself, which would run again at the
        // next start.
        EXPECT_EQ(recorded_migrations(*db), every_migration_name()) << group.fixture;

        // Taken after the first start, so any difference below comes from the second one, which
        // finds all the names recorded.
        const auto migrated = profile_dump(*db);
        app::init_db(*db, "");
        EXPECT_EQ(profile_dump(*db), migrated)
            << group.fixture << ": the second start changed rows";
    }
}

// Runs the migrations on a profile without household data. They must still be recorded, or they
// would run later on data that never had the old shapes. The queries read no timestamps, so the
// clock is not pinned.
TEST(DatedMigrations, ANewProfileRecordsEveryMigrationAndOnlyGainsEssentialsAndOneAuditRow) {
    TempDir dir;
    auto db = started_profile(dir);
    EXPECT_EQ(recorded_migrations(*db), every_migration_name());
    // 18 dated names plus the 2 added by every_migration_name. A new migration changes this
    // number, and it also needs a place in one of the groups above to have its effect checked.
    EXPECT_EQ(every_migration_name().size(), 20u);
    // The same 13 names that the reporting_kinds.sql case lists one by one.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM categories WHERE essential = 1"), 13);
    // The provider removal leaves an audit row even when it found nothing to remove; its text then
    // says "no legacy tables" and counts 0 settings.
    EXPECT_EQ(rows_of(*db, "SELECT entity_type, entity_id, action, details FROM audit_log"),
              std::vector<std::string>{
                  "app_migration|2026-08-remove-teller-provider-v1|provider_removed|"
                  "Removed retired bank-provider storage (no legacy tables); removed 0 public "
                  "setting(s)."});
    // With no source rows the migrations must not make up any, be it events, closed months,
    // balances or products.
    for (const char* table : {"transactions", "reconciliation_events", "month_reconciliations",
                              "account_balance_snapshots", "products", "product_aliases"}) {
        EXPECT_EQ(count(*db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
}

// Shows that the recorded names alone decide what runs. The data is added after the first start
// has recorded them, and it would attract several migrations: a positive card charge of 4500, a
// leftover teller table and setting, a filled grocery table, and no category marked essential.
TEST(DatedMigrations, AStartOfAProfileWithEveryMigrationRecordedChangesNoRow) {
    TempDir dir;
    auto db = started_profile(dir);
    // Data in the shapes the migrations would change, left by a version that ran them already.
    db->execute_script(R"sql(
        INSERT INTO accounts (id, name) VALUES (50, 'Discover Card');
        INSERT INTO transactions (posted_date, merchant, amount_cents, account_id, source)
        VALUES ('2024-03-05', 'AMAZON MKTP', 4500, 50, 'discover:Discover-Last12Months-2024.csv'),
               ('2024-03-06', 'ACME ACCTVERIFY', -1, 50, 'manual'),
               ('2024-03-07', 'AMAZON REFUND', 4500, NULL, 'manual');
        INSERT INTO financial_snapshots (month, cash_cents) VALUES ('2024-02', 1000);
        INSERT INTO receipts (id, file_path, file_sha256, original_filename)
        VALUES (1, 'a.pdf', 'sha-1', 'a.pdf');
        INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, line_total_cents)
        VALUES (1, 'Whole Milk', 'stale', 100);
        CREATE TABLE teller_accounts (id INTEGER PRIMARY KEY);
        CREATE TABLE grocery_lookup_runs (id INTEGER PRIMARY KEY);
        INSERT INTO grocery_lookup_runs (id) VALUES (1);
        INSERT INTO app_settings (key, value_text) VALUES ('teller_environment', 'sandbox');
        UPDATE categories SET essential = 0;
    )sql");
    // Taken after the script above, so its rows are part of what must stay. If the essentials
    // migration ran again, for instance, the cleared flags would come back.
    const auto before = profile_dump(*db);
    app::init_db(*db, "");
    EXPECT_EQ(profile_dump(*db), before);
}

// Breaks one piece of data per case and checks three things: start-up throws StartupError with a
// telling message, the profile's rows are as they were before the attempt, and a start after the
// repair completes. Comparing whole dumps matters because migrations earlier in the same start
// have already changed rows when the failure comes.
TEST(DatedMigrations, AFailingMigrationStopsStartUpAndKeepsNothingOfThatStart) {
    struct FailureCase {
        const char* fixture;
        bool present_shape;
        std::vector<std::string> runs;
        // SQL that plants the conflict, run after the profile has been built and committed.
        const char* damage;
        // Matched as a part of the error text, so wording around it may change freely.
        const char* sentence_part;
        // SQL that removes just the conflict, leaving the rest of the profile for the next start
        // to migrate.
        const char* repair;
    };
    // The id that transaction 1 of card_exports.sql receives in the group case above. Giving it to
    // row 20 beforehand makes the migration's own update hit the UNIQUE constraint.
    const std::string taken_identity =
        card_identity("2024-03-05|AMAZON MKTP|-4500|Shopping|Discover Card||1");
    // Kept in a named string because the case below stores its c_str() pointer, which is valid
    // only while this string lives unchanged.
    const std::string collision =
        "INSERT INTO transactions (id, external_id, posted_date, merchant, amount_cents) VALUES "
        "(20, '" +
        taken_identity + "', '2024-01-01', 'OTHER', -1)";
    // The grid's failures come after every earlier migration of the start has changed rows.
    const std::vector<std::string> every_dated = dated_migration_names();
    // The second case fails on month 13, for which no month end can be worked out. In the third,
    // an account named Mortgage already holds the key parents_debt_cents, whereas the group case
    // above expects Mortgage to hold mortgage_debt_cents and Other debt to hold
    // parents_debt_cents. Renaming account 20 frees the name.
    const FailureCase cases[] = {
        {"card_exports.sql",
         false,
         {"2026-08-discover-signs-and-transfer-exclusion"},
         collision.c_str(),
         "The data migration 2026-08-discover-signs-and-transfer-exclusion could not bring this "
         "profile's data up to date (UNIQUE constraint failed: transactions.external_id)",
         "UPDATE transactions SET external_id = 'csv:other' WHERE id = 20"},
        {"accounts_and_balances.sql", true, every_dated,
         "INSERT INTO financial_snapshots (month, cash_cents) VALUES ('2024-13', 5)",
         "The legacy monthly snapshot \"2024-13\" does not name a month",
         "UPDATE financial_snapshots SET month = '2024-12' WHERE month = '2024-13'"},
        {"accounts_and_balances.sql", true, every_dated,
         "INSERT INTO accounts (id, name, legacy_snapshot_key) "
         "VALUES (20, 'Mortgage', 'parents_debt_cents')",
         "The account Mortgage already stands for the legacy balance column parents_debt_cents",
         "UPDATE accounts SET name = 'Family loan' WHERE id = 20"},
    };
    PinnedClock pinned(MIGRATED_AT);
    for (const FailureCase& failure : cases) {
        TempDir dir;
        auto db = older_profile(dir, failure.fixture, failure.present_shape);
        record_other_groups(*db, failure.runs);
        db->commit();
        db->execute_script(failure.damage);
        // Schema upgrades take effect before start-up's transaction begins; done here first, so
        // that what the failed start leaves behind can be compared row for row.
        for (const auto stage :
             {shell::SchemaStage::SCRIPT, shell::SchemaStage::ACCOUNT_FLAGS,
              shell::SchemaStage::ACCOUNT_ORDER, shell::SchemaStage::ITEM_CATEGORIES,
              shell::SchemaStage::PROVENANCE_AND_REPORTING, shell::SchemaStage::QUEUE_AND_SCHEDULES,
              shell::SchemaStage::SOURCE_FINGERPRINT_INDEX}) {
            shell::upgrade_schema(*db, stage);
        }
        // A transaction still open here would blur the comparison, as undoing it could take setup
        // rows along with the failed start's changes. ASSERT ends the test at once, since the
        // checks below would then mean nothing.
        ASSERT_FALSE(db->in_transaction());
        const auto before = profile_dump(*db);
        try {
            app::init_db(*db, "");
            // Reached only if init_db returns normally; without it, a start that wrongly succeeds
            // could pass the exception check unnoticed.
            ADD_FAILURE() << failure.fixture << ": start-up did not fail";
        } catch (const StartupError& e) {
            EXPECT_NE(std::string(e.what()).find(failure.sentence_part), std::string::npos)
                << e.what();
        }
        // The failed start must close its own transaction, or the repair below would run inside
        // it.
        EXPECT_FALSE(db->in_transaction());
        EXPECT_EQ(profile_dump(*db), before) << failure.fixture;

        // The next start tries again, and with the data repaired it finishes every migration.
        db->execute_script(failure.repair);
        app::init_db(*db, "");
        EXPECT_EQ(recorded_migrations(*db), every_migration_name()) << failure.fixture;
    }
}

// Counterpart to the 13 default essentials: Gift is marked before the first start and nothing is
// recorded, so the migration does run, but it must leave the marks alone once a category carries
// one.
TEST(DatedMigrations, AHouseholdThatChoseEssentialCategoriesKeepsItsChoice) {
    TempDir dir;
    auto db = Db::open(profile_path(dir));
    db->execute_script(shell::SCHEMA);
    db->execute_script("INSERT INTO categories (name, essential) VALUES ('Gift', 1)");
    app::init_db(*db, "");
    // Gift alone proves both halves: the existing mark was kept and no default was added beside
    // it.
    EXPECT_EQ(rows_of(*db, "SELECT name FROM categories WHERE essential = 1"),
              std::vector<std::string>{"Gift"});
}
