/*
 * Checks that start-up brings a new, current or older profile database to the expected schema and
 * seed rows, and that it stops without keeping its writes when the categories are broken. Many
 * tests take a ready profile from started_profile, change it with SQL, run app::init_db again and
 * read the tables back. Where rows must exist before the first start, the test opens a bare
 * database and loads the schema script or an older fixture itself. The last tests call the ledger
 * helpers for staged imports, categories and refunds directly. Who commits matters throughout:
 * init_db ends its own transaction, while get_or_create_category leaves its insert open for the
 * caller.
 */
#include "app/init_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/imports/staged_imports.hpp"
#include "profile_fixture.hpp"
#include "shell/schema.hpp"

using namespace quorvanta;
using namespace quorvanta::testing;

namespace {

// Maps each table to the set of its column names. Sets leave column order out of the comparison,
// which an upgraded profile needs, since SQLite puts added columns at the end of a table. SQLite's
// own sqlite_ tables are left out.
std::map<std::string, std::set<std::string>> columns_by_table(Db& db) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& table : db.query(
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
        const std::string name = table["name"].as_text();
        const auto columns = db.table_columns(name);
        out[name] = std::set<std::string>(columns.begin(), columns.end());
    }
    return out;
}

// Looks a category up by name without regard to ASCII letter case, and finds inactive ones too, as
// there is no filter on active.
std::int64_t category_id(Db& db, const std::string& name) {
    return db
        .scalar("SELECT id FROM categories WHERE name = :name COLLATE NOCASE", {{":name", name}})
        .as_int();
}

// Returns the sentence of the StartupError. An exception of another type passes through and fails
// the test, and a start that succeeds is recorded as a failure here, so a missing error cannot go
// unnoticed.
std::string expect_startup_error(Db& db) {
    try {
        app::init_db(db, "");
    } catch (const StartupError& e) {
        return e.what();
    }
    ADD_FAILURE() << "start-up did not fail";
    return {};
}

}  // namespace

TEST(InitDb, ABrandNewProfileGetsTheWholeSchemaAndItsSeeds) {
    TempDir dir;
    auto db = started_profile(dir);
    EXPECT_TRUE(std::filesystem::exists(profile_path(dir)));
    EXPECT_FALSE(db->in_transaction()) << "start-up must commit";

    // Exact totals, so a table, index or trigger added to or dropped from the schema has to be
    // matched here. The upgrade test below expects the same index and trigger totals.
    EXPECT_EQ(schema_objects(*db, "table"), 46);
    EXPECT_EQ(schema_objects(*db, "index"), 37) << "33 from the script and 4 from start-up";
    EXPECT_EQ(schema_objects(*db, "trigger"), 17);
    for (const char* name :
         {"account_external_flows_source_key_idx", "accounts_legacy_snapshot_key_idx",
          "transactions_duplicate_idx", "receipt_items_source_fingerprint_idx",
          "perf_transactions_transfer_kind", "perf_transactions_pending",
          "perf_transactions_date_duplicate"}) {
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = '" +
                                 std::string(name) + "'"),
                  1)
            << "index: " << name;
    }
    // back() checks the position as well as the presence: these columns must be the last of their
    // tables.
    EXPECT_EQ(db->table_columns("receipt_items").back(), "product_id");
    EXPECT_EQ(db->table_columns("reconciliation_queue").back(), "review_reason");

    const auto profile = db->query_one("SELECT * FROM household_profile");
    ASSERT_TRUE(profile);
    EXPECT_EQ((*profile)["id"].as_int(), 1);
    // The key differs from profile to profile, so only its form is checked: exactly 32 lower-case
    // hexadecimal digits.
    EXPECT_TRUE(Regex("[0-9a-f]{32}").fullmatch((*profile)["profile_key"].as_text()))
        << (*profile)["profile_key"].as_text();
    EXPECT_EQ((*profile)["household_name"].as_text(), "My household");
    EXPECT_EQ((*profile)["owner_name"].as_text(), "");
    EXPECT_EQ((*profile)["allowed_tailscale_users_json"].as_text(), "[]");
    EXPECT_EQ((*profile)["legacy_browser_state_allowed"].as_int(), 0);

    // 23 active categories, numbered 10 to 230 in alphabetical order.
    std::vector<std::string> alphabetical(ledger::DEFAULT_CATEGORIES.begin(),
                                          ledger::DEFAULT_CATEGORIES.end());
    // Both sides are lowered, so capital letters do not sort ahead of small ones.
    std::sort(alphabetical.begin(), alphabetical.end(), [](const auto& a, const auto& b) {
        return text::ascii_lower(a) < text::ascii_lower(b);
    });
    const auto rows = ledger::active_category_rows(*db);
    // An ASSERT and not an EXPECT, because the loop below uses the row number as an index into the
    // sorted defaults.
    ASSERT_EQ(rows.size(), 23u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["name"].as_text(), alphabetical[i]) << "position " << i;
        // Steps of ten counted from one: position 0 has 10 and position 22 has 230.
        EXPECT_EQ(rows[i]["display_order"].as_int(), static_cast<std::int64_t>(10 * (i + 1)))
            << rows[i]["name"].as_text();
        // A new profile takes the default essential categories from the essentials migration.
        const bool essential =
            std::find(ledger::DEFAULT_ESSENTIAL_CATEGORIES.begin(),
                      ledger::DEFAULT_ESSENTIAL_CATEGORIES.end(),
                      rows[i]["name"].as_text()) != ledger::DEFAULT_ESSENTIAL_CATEGORIES.end();
        EXPECT_EQ(rows[i]["essential"].as_int(), essential ? 1 : 0) << rows[i]["name"].as_text();
    }
    // The same 23 as the active ones, so no hidden category was seeded beside them.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM categories"), 23);

    // The total catches extra aliases, which the loop over the known ones would pass by.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM category_aliases"), 11);
    for (const auto& [alias, canonical] : ledger::CATEGORY_ALIASES) {
        const auto target = db->scalar(R"sql(
            SELECT c.name FROM category_aliases AS a JOIN categories AS c ON c.id = a.category_id
            WHERE a.alias_name = :alias)sql",
                                       {{":alias", alias}});
        EXPECT_EQ(target.as_text(), canonical) << "alias: " << alias;
    }

    // Read without a condition, which is sound only because the next count shows that Cash is the
    // one account.
    const auto cash = db->query_one("SELECT * FROM accounts");
    ASSERT_TRUE(cash);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM accounts"), 1);
    EXPECT_EQ((*cash)["name"].as_text(), "Cash");
    EXPECT_EQ((*cash)["kind"].as_text(), "cash");
    EXPECT_EQ((*cash)["balance_side"].as_text(), "asset");
    EXPECT_EQ((*cash)["include_in_position"].as_int(), 0);
    EXPECT_EQ((*cash)["display_order"].as_int(), 10);
    EXPECT_EQ((*cash)["legacy_snapshot_key"].as_text(), "cash_cents");

    // The two category steps are recorded beside the dated migrations (tested on their own).
    for (const char* name :
         {"2026-08-category-display-order-v1", "2026-08-default-categories-seeded-v1"}) {
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM app_migrations WHERE name = '" +
                                 std::string(name) + "'"),
                  1)
            << name;
    }
}

TEST(InitDb, ASecondStartChangesNothing) {
    TempDir dir;
    auto db = started_profile(dir);
    // The whole content is compared, so the new name passed below must have no effect: the
    // configured name only seeds a profile that has no row yet.
    const auto before = profile_dump(*db);
    app::init_db(*db, "Another name");
    EXPECT_EQ(profile_dump(*db), before);
    EXPECT_FALSE(db->in_transaction());
}

TEST(InitDb, HouseholdNameIsTrimmedCutToAHundredCharactersOrDefaulted) {
    const std::string hundred_e = [] {
        std::string s;
        // 100 characters but 200 bytes, which tells a cut by characters from a cut by bytes: the
        // latter would keep only 50 of them.
        for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é, two bytes each
        return s;
    }();
    // The second case has 102 characters in 204 bytes and must keep 100 characters in 200 bytes. A
    // name of blanks alone is empty after trimming, so it gets the default just as an empty one
    // does.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(150, 'x'), std::string(100, 'x')},
        {hundred_e + "\xC3\xA9\xC3\xA9", hundred_e},
        {"  The Smiths \t", "The Smiths"},
        {"   ", "My household"},
        {"", "My household"},
    };
    for (const auto& [configured, seeded] : cases) {
        TempDir dir;
        auto db = started_profile(dir, configured);
        EXPECT_EQ(db->scalar("SELECT household_name FROM household_profile").as_text(), seeded)
            << "input: '" << configured << "'";
    }
}

TEST(InitDb, LegacyBrowserStateIsAllowedWhenTheProfileAlreadyHeldData) {
    // The first entry adds nothing and stands for a new profile. Each of the others puts one row
    // into a different table, and that row alone must be enough.
    const std::pair<const char*, int> cases[] = {
        {"SELECT 1", 0},
        {"INSERT INTO transactions (posted_date, merchant, amount_cents) "
         "VALUES ('2025-01-02', 'M', -1)",
         1},
        {"INSERT INTO receipts (file_path, file_sha256, original_filename) "
         "VALUES ('a', 'b', 'c')",
         1},
        {"INSERT INTO financial_snapshots (month, cash_cents) VALUES ('2025-01', 100)", 1},
        {"INSERT INTO planning_settings (key, value_text) VALUES ('plan', '{}')", 1},
    };
    for (const auto& [data, allowed] : cases) {
        TempDir dir;
        // started_profile would not do here: it already makes the household row, and an existing
        // row is kept. Loading the bare schema lets the data be there before init_db creates that
        // row and decides the flag.
        auto db = Db::open(profile_path(dir));
        db->execute_script(shell::SCHEMA);
        db->execute_script(data);
        app::init_db(*db, "");
        EXPECT_EQ(db->scalar("SELECT legacy_browser_state_allowed FROM household_profile").as_int(),
                  allowed)
            << "data: " << data;
    }
}

TEST(InitDb, AnExistingProfileRowIsKept) {
    TempDir dir;
    auto db = started_profile(dir);
    db->execute("UPDATE household_profile SET household_name = 'Ours', owner_name = 'Ann'");
    db->commit();
    // Read before the second start, so the comparison below shows that the key is not made anew.
    const auto key = db->scalar("SELECT profile_key FROM household_profile").as_text();
    app::init_db(*db, "Something else");
    const auto row = db->query_one("SELECT * FROM household_profile");
    EXPECT_EQ((*row)["profile_key"].as_text(), key);
    EXPECT_EQ((*row)["household_name"].as_text(), "Ours");
    EXPECT_EQ((*row)["owner_name"].as_text(), "Ann");
}

TEST(InitDb, ReconciledAccountsWithoutAStartDateStartToday) {
    TempDir dir;
    auto db = started_profile(dir);
    // The ids begin at 2 because start-up has already made the Cash account. The three rows are an
    // account with reconciliation on and no date, one with a date, and one with reconciliation
    // off.
    db->execute_script(R"sql(
        INSERT INTO accounts (id, name, reconciliation_enabled) VALUES (2, 'Checking', 1);
        INSERT INTO accounts (id, name, reconciliation_enabled, reconciliation_start_date)
        VALUES (3, 'Savings', 1, '2024-05-01');
        INSERT INTO accounts (id, name) VALUES (4, 'Card');)sql");
    // Pinned to 23:00 so that the expected date is fixed. A date taken an hour or more ahead would
    // read 2026-03-15.
    clock::pin(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{23});
    app::init_db(*db, "");
    // The pin is shared by the whole test process, so it is taken off before later code asks for
    // the time.
    clock::pin(std::nullopt);
    const auto start = [&](int id) {
        return db->scalar("SELECT reconciliation_start_date FROM accounts WHERE id = :id",
                          {{":id", id}});
    };
    // Only the missing date of the reconciled account is filled in; a date already set is kept,
    // and the account without reconciliation stays null.
    EXPECT_EQ(start(2).as_text(), "2026-03-14");
    EXPECT_EQ(start(3).as_text(), "2024-05-01");
    EXPECT_TRUE(start(4).is_null());
}

TEST(InitDb, AliasesFollowMergeChainsAndAliasNamedCategoriesAreHidden) {
    TempDir dir;
    auto db = started_profile(dir);
    // The owner made "Restaurants" a category of its own, merged "Eating Out" into "Dining"
    // and "Dining" into "Food", renamed "Gas" (keeping the old name as an alias), and still has
    // a legacy "hiking" category.
    db->execute_script(R"sql(
        INSERT INTO categories (name) VALUES ('Restaurants'), ('Food'), ('Dining'), ('hiking');
        UPDATE categories SET merged_into_id = (SELECT id FROM categories WHERE name = 'Food')
        WHERE name = 'Dining';
        UPDATE categories SET merged_into_id = (SELECT id FROM categories WHERE name = 'Dining'),
                              active = 0
        WHERE name = 'Eating Out';
        UPDATE categories SET name = 'Fuel' WHERE name = 'Gas';
        DELETE FROM category_aliases WHERE alias_name = 'Gasoline';
        INSERT INTO category_aliases (alias_name, category_id)
        VALUES ('Gas', (SELECT id FROM categories WHERE name = 'Fuel'));)sql");
    db->commit();
    app::init_db(*db, "");

    const auto alias_target = [&](const std::string& alias) {
        return db
            ->scalar("SELECT category_id FROM category_aliases WHERE alias_name = :a",
                     {{":a", alias}})
            .as_int();
    };
    // The merges are followed to their end: "Eating Out" leads to "Dining" and that to "Food".
    // Stopping after one step would leave the aliases on "Dining", itself merged away.
    EXPECT_EQ(alias_target("Restaurants"), category_id(*db, "Food"));
    EXPECT_EQ(alias_target("Restaurant"), category_id(*db, "Food"));
    // The setup deleted this alias, so start-up has to put it back. The default name "Gas" is gone
    // as a category, but it lives on as an alias of "Fuel", and that is how the target is found.
    EXPECT_EQ(alias_target("Gasoline"), category_id(*db, "Fuel"));
    const auto active = [&](const std::string& name) {
        return db->scalar("SELECT active FROM categories WHERE name = :n", {{":n", name}}).as_int();
    };
    // "Restaurants" is both an alias and a category of the owner's, so the category is hidden and
    // the name leads to "Food" alone.
    EXPECT_EQ(active("Restaurants"), 0);
    EXPECT_EQ(active("hiking"), 0);
    EXPECT_EQ(active("Food"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM categories WHERE name = 'Gas'"), 0)
        << "a recorded seeding must not bring back a renamed default";
}

TEST(InitDb, ABrokenCategoryNamespaceStopsStartUpAndKeepsNothing) {
    struct Case {
        const char* setup;
        const char* sentence;
    };
    // In turn: no "Refunds" at all, a loop over two categories (1 to 2 and back to 1), a category
    // merged into itself, and a merge into id 99, which does not exist. The last needs foreign
    // keys switched off for the insert, or SQLite would refuse the row.
    const Case cases[] = {
        {"INSERT INTO categories (id, name) VALUES (1, 'Dates')",
         "Default category namespace is missing Refunds."},
        {"INSERT INTO categories (id, name) VALUES (1, 'Refunds'), (2, 'Money back');"
         "UPDATE categories SET merged_into_id = 2 WHERE id = 1;"
         "UPDATE categories SET merged_into_id = 1 WHERE id = 2;",
         "Default category merge chain contains a cycle."},
        {"INSERT INTO categories (id, name, merged_into_id) VALUES (1, 'Refunds', 1)",
         "Default category merge chain contains a cycle."},
        {"PRAGMA foreign_keys = OFF;"
         "INSERT INTO categories (id, name, merged_into_id) VALUES (1, 'Refunds', 99);"
         "PRAGMA foreign_keys = ON;",
         "Default category merge target is missing."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = Db::open(profile_path(dir));
        db->execute_script(shell::SCHEMA);
        // Seeding already ran once, so the defaults are not inserted again.
        db->execute_script(
            "INSERT INTO app_migrations (name) "
            "VALUES ('2026-08-default-categories-seeded-v1')");
        db->execute_script(c.setup);
        // Taken after the setup, so the broken categories and the seeding record belong to the
        // state that must survive unchanged.
        const auto before = profile_dump(*db);

        EXPECT_EQ(expect_startup_error(*db), c.sentence) << "setup: " << c.setup;
        // A failed start must end its transaction too; an open one would keep its lock and could
        // be committed by a later call.
        EXPECT_FALSE(db->in_transaction()) << "setup: " << c.setup;
        // Only the schema statements before the first write took effect: here, one index.
        auto after = profile_dump(*db);
        // Drops the one line that is expected to be new, so that the comparison fails on every
        // other difference.
        std::erase_if(after, [](const std::string& line) {
            return line.starts_with("index account_external_flows_source_key_idx:");
        });
        EXPECT_EQ(after, before) << "setup: " << c.setup;
    }
}

TEST(InitDbUpgrade, IndexesOfOurOwnTakeTheirPerfNames) {
    TempDir dir;
    auto db = started_profile(dir);
    // Puts the profile into the earlier state: two of the perf_ indexes are gone and the same two
    // stand under their former names.
    db->execute_script(
        "DROP INDEX perf_transactions_transfer_kind; DROP INDEX perf_transactions_pending;"
        "CREATE INDEX transactions_transfer_kind_idx ON transactions(id)"
        " WHERE reporting_kind = 'transfer';"
        "CREATE INDEX transactions_pending_idx ON transactions(id) WHERE status = 'pending';");
    app::init_db(*db, "");
    EXPECT_EQ(count(*db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                    "('transactions_transfer_kind_idx', 'transactions_pending_idx')"),
              0);
    // Two indexes are back under their perf_ names; the third, perf_transactions_date_duplicate,
    // was never dropped.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'perf_%'"), 3);
}

TEST(InitDbUpgrade, AnOlderProfileGainsEveryColumnAndKeepsItsData) {
    TempDir fresh_dir;
    // A new profile is the yardstick, so a column added to the schema but forgotten in the upgrade
    // shows up without a list kept by hand.
    auto fresh = started_profile(fresh_dir);
    TempDir dir;
    auto db = Db::open(profile_path(dir));
    db->execute_script(read_fixture("shell/older_profile.sql"));
    app::init_db(*db, "");

    EXPECT_EQ(columns_by_table(*db), columns_by_table(*fresh));
    EXPECT_EQ(schema_objects(*db, "index"), 37);
    EXPECT_EQ(schema_objects(*db, "trigger"), 17);
    // The older profile already held data, so its flag is 1 where a new profile has 0.
    EXPECT_EQ(db->scalar("SELECT legacy_browser_state_allowed FROM household_profile").as_int(), 1);

    // The owner's categories are kept as they were; alias names and legacy ones are hidden.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM categories WHERE name = 'groceries' AND active = 1"),
              1);
    // The owner's "groceries" stands in for the default of that name, so it is one of the 23. The
    // other 2 are "Restaurants" and "Hiking", which are hidden but not deleted.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM categories"), 23 + 2);
    // count returns the first value of the query, so here it reads the active flag itself and not
    // a number of rows.
    EXPECT_EQ(count(*db, "SELECT active FROM categories WHERE name = 'Restaurants'"), 0);
    EXPECT_EQ(count(*db, "SELECT active FROM categories WHERE name = 'Hiking'"), 0);

    // The owner's "cash" account becomes the Cash account instead of getting a second one.
    const auto cash = db->query_one("SELECT * FROM accounts WHERE id = 2");
    EXPECT_EQ((*cash)["kind"].as_text(), "cash");
    EXPECT_EQ((*cash)["display_order"].as_int(), 10);
    EXPECT_EQ((*cash)["legacy_snapshot_key"].as_text(), "cash_cents");
    // The total is the second half of the check: with row 2 turned into Cash, a third account
    // would mean that another one had been seeded.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM accounts"), 2);

    // The split made from item 3 gives it its category.
    const auto item = db->query_one("SELECT * FROM receipt_items WHERE id = 3");
    EXPECT_EQ((*item)["category_id"].as_int(), 1);
    EXPECT_EQ((*item)["category_source"].as_text(), "saved item split");
    // 10000 basis points are 100 percent: an item the owner split by hand leaves no doubt about
    // its category.
    EXPECT_EQ((*item)["category_confidence_basis_points"].as_int(), 10000);

    // Older profiles keep the looser forms of some added columns.
    EXPECT_FALSE(refused(*db, "UPDATE receipt_items SET currency = 'EURO' WHERE id = 4"));
    // The receipt is inserted first so that receipt_id 1 exists; otherwise a missing parent row,
    // and not the currency, could be the cause of the refusal.
    EXPECT_TRUE(refused(*fresh,
                        "INSERT INTO receipts (file_path, file_sha256, original_filename)"
                        " VALUES ('a', 'b', 'c');"
                        "INSERT INTO receipt_items (receipt_id, raw_name, normalized_name,"
                        " line_total_cents, currency) VALUES (1, 'x', 'x', 1, 'EURO')"));
    const char* negative_comparison =
        "INSERT INTO simplefin_sync_runs (\"trigger\", comparison_count) VALUES ('manual', -1)";
    // The difference also runs the other way: here the older table is the stricter one and the new
    // one takes the negative count.
    EXPECT_TRUE(refused(*db, negative_comparison));
    EXPECT_FALSE(refused(*fresh, negative_comparison));
}

TEST(InitDbUpgrade, RepeatedSourceRowsLeavePriceHistoryAndTheUniqueIndexIsCreated) {
    TempDir dir;
    auto db = Db::open(profile_path(dir));
    db->execute_script(read_fixture("shell/older_profile.sql"));
    app::init_db(*db, "");

    struct Expected {
        int id;
        const char* fingerprint;
        const char* price_status;
        const char* reason;
    };
    // The price provenance migration puts the older profile's unmatched items up for review.
    const char* unmatched = "Receipt is not reconciled to one canonical counted USD purchase.";
    // Item 2 repeats a source row, so it loses its fingerprint and its place in the price history
    // but is not deleted. Item 5 keeps "line-1" although item 1 has it too, so the fingerprint by
    // itself is not what must be unique.
    const Expected expected[] = {
        {1, "line-1", "review", unmatched},
        {2, "", "excluded",
         "Duplicate source row retained for audit but excluded from price history."},
        {3, "line-2", "review", unmatched},
        {4, "", "review", unmatched},
        {5, "line-1", "review", unmatched},
    };
    for (const auto& e : expected) {
        const auto row =
            db->query_one("SELECT * FROM receipt_items WHERE id = :id", {{":id", e.id}});
        ASSERT_TRUE(row) << "item " << e.id;
        EXPECT_EQ((*row)["source_fingerprint"].as_text(), e.fingerprint) << "item " << e.id;
        EXPECT_EQ((*row)["price_status"].as_text(), e.price_status) << "item " << e.id;
        EXPECT_EQ((*row)["price_status_source"].as_text(), "automatic") << "item " << e.id;
        EXPECT_EQ((*row)["price_review_reason"].as_text(), e.reason) << "item " << e.id;
    }
    // SQLite refuses to create a unique index over repeated values, so the index can exist only if
    // the repeats were cleared before it was made.
    EXPECT_EQ(count(*db,
                    "SELECT COUNT(*) FROM sqlite_master "
                    "WHERE name = 'receipt_items_source_fingerprint_idx'"),
              1);
    // Item 3 already holds "line-2", so this insert proves that the index really refuses a repeat
    // on receipt 1.
    EXPECT_TRUE(refused(*db,
                        "INSERT INTO receipt_items (receipt_id, raw_name, normalized_name, "
                        "line_total_cents, source_fingerprint) VALUES (1, 'M', 'm', 1, 'line-2')"));
}

TEST(InitDbStagedImports, OnlyStagedUploadsOlderThanADayAreRemoved) {
    TempDir dir;
    auto db = started_profile(dir);
    // Written in the same text form as the stored timestamps, which lets the tests place a row any
    // number of hours back.
    const auto ago = [](int hours) {
        return clock::sql_timestamp(clock::now() - std::chrono::hours(hours));
    };
    db->execute_script(R"sql(INSERT INTO accounts (id, name) VALUES (2, 'Checking'))sql");
    const char* staged = R"sql(
        INSERT INTO staged_imports (token, filename, content, content_sha256, created_at)
        VALUES (:token, 'f.csv', x'00', 'h', :at))sql";
    // 25 and 23 hours lie on either side of the one-day limit.
    db->execute(staged, {{":token", "old"}, {":at", ago(25)}});
    db->execute(staged, {{":token", "recent"}, {":at", ago(23)}});
    const char* history = R"sql(
        INSERT INTO statement_history_imports (token, account_id, filenames, content,
                                               statements_json, preview_digest, status, created_at)
        VALUES (:token, 2, 'a.json', x'00', '[]', 'd', :status, :at))sql";
    // Age alone is not enough in this table: the imported row is 72 hours old and stays, because
    // only rows still marked staged expire.
    db->execute(history, {{":token", "old-staged"}, {":status", "staged"}, {":at", ago(25)}});
    db->execute(history, {{":token", "old-imported"}, {":status", "imported"}, {":at", ago(72)}});
    db->execute(history, {{":token", "new-staged"}, {":status", "staged"}, {":at", ago(1)}});
    db->commit();

    // The result adds up both tables: "old" from the one and "old-staged" from the other.
    EXPECT_EQ(ledger::remove_expired_staged_imports(*db), 2);
    EXPECT_FALSE(db->in_transaction());
    // Closes the connection and opens another, so the checks read what was committed and not what
    // an open transaction would show.
    db.reset();
    auto again = Db::open(profile_path(dir));
    EXPECT_EQ(again->scalar("SELECT group_concat(token) FROM staged_imports").as_text(), "recent");
    // The inner query fixes the order of the tokens, which would otherwise be left to SQLite;
    // "new-staged" sorts before "old-imported".
    EXPECT_EQ(again
                  ->scalar("SELECT group_concat(token, ',') FROM (SELECT token FROM "
                           "statement_history_imports ORDER BY token)")
                  .as_text(),
              "new-staged,old-imported");
    EXPECT_EQ(ledger::remove_expired_staged_imports(*again), 0);
}

TEST(InitDbCategoryHelpers, GetOrCreateCategoryResolvesAliasesAndNeverRevivesInactiveOnes) {
    TempDir dir;
    auto db = started_profile(dir);
    // Makes the three awkward states: a default switched off, an owner's category that was never
    // active, and an active category whose name is also an alias.
    db->execute_script(R"sql(
        UPDATE categories SET active = 0 WHERE name = 'Dates';
        INSERT INTO categories (name, active) VALUES ('Hobbies', 0);
        INSERT INTO categories (name) VALUES ('Roth IRA');)sql");
    const auto groceries = category_id(*db, "Groceries");
    const auto transfers = category_id(*db, "Transfers");
    struct Case {
        const char* name;
        // nullopt means that no category may be used: the name is blank, or it leads to an
        // inactive category, which must be neither revived nor doubled.
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"  groceries  ", groceries}, {"SUPERMARKET", groceries},
        {"Roth IRA", transfers},  // the alias wins over the active category of that name
        {"date", std::nullopt},   // alias of an inactive category
        {"Dates", std::nullopt},  // inactive category by name
        {"hobbies", std::nullopt},    {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    // Compared again after the loop, so a lookup that quietly made a new category fails the test
    // even if its result looked right.
    const auto categories = count(*db, "SELECT COUNT(*) FROM categories");
    for (const auto& c : cases) {
        EXPECT_EQ(ledger::get_or_create_category(*db, c.name), c.expected) << "input: " << c.name;
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM categories"), categories);
}

TEST(InitDbCategoryHelpers, GetOrCreateCategoryAppendsANewCategoryWithoutCommitting) {
    TempDir dir;
    auto db = started_profile(dir);
    const auto created = ledger::get_or_create_category(*db, " Pets ");
    ASSERT_TRUE(created);
    // The insert waits in an open transaction, so a caller can keep it or drop it together with
    // its own writes.
    EXPECT_TRUE(db->in_transaction()) << "the caller commits";
    const auto row = db->query_one("SELECT * FROM categories WHERE id = :id", {{":id", *created}});
    EXPECT_EQ((*row)["name"].as_text(), "Pets");
    EXPECT_EQ((*row)["active"].as_int(), 1);
    // The seeded categories end at 230, and a new one takes the highest order plus ten: 240.
    EXPECT_EQ((*row)["display_order"].as_int(), 240);
    // The second call finds the row by its name in other letter case, still inside the open
    // transaction, and returns the same id.
    EXPECT_EQ(ledger::get_or_create_category(*db, "PETS"), created);
    // The connection goes away without a commit, so SQLite drops the insert and the reopened
    // profile has no "Pets".
    db.reset();
    auto again = Db::open(profile_path(dir));
    EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM categories WHERE name = 'Pets'"), 0);

    // Only the schema is loaded and init_db is not run, so there is no category to count from; the
    // first one then gets 10.
    TempDir empty_dir;
    auto empty = Db::open(profile_path(empty_dir));
    empty->execute_script(shell::SCHEMA);
    const auto first = ledger::get_or_create_category(*empty, "First");
    EXPECT_EQ(
        empty->scalar("SELECT display_order FROM categories WHERE id = :id", {{":id", *first}})
            .as_int(),
        10);
}

TEST(InitDbCategoryHelpers, CategoryListsFollowOrderThenNameThenId) {
    TempDir dir;
    auto db = started_profile(dir);
    // The aliases go first because they refer to the categories. Three rows share the order 20,
    // and "beta" has the lowest id of them, so its place after "Alpha" and "alpha two" shows that
    // the name is compared before the id.
    db->execute_script(R"sql(
        DELETE FROM category_aliases;
        DELETE FROM categories;
        INSERT INTO categories (id, name, display_order, active, essential) VALUES
            (1, 'beta', 20, 1, 0), (2, 'Alpha', 20, 1, 1), (3, 'transfers', 10, 1, 0),
            (4, 'Zed', 5, 0, 0), (5, 'alpha two', 20, 1, 0), (6, 'Gamma', 30, 1, 0);)sql");
    std::vector<std::string> names;
    for (const auto& row : ledger::active_category_rows(*db))
        names.push_back(row["name"].as_text());
    EXPECT_EQ(names,
              (std::vector<std::string>{"transfers", "Alpha", "alpha two", "beta", "Gamma"}));
    names.clear();
    // With false the transfers category is left out, even though its name is in small letters
    // here. The rest keeps its order.
    for (const auto& row : ledger::active_category_rows(*db, false)) {
        names.push_back(row["name"].as_text());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha two", "beta", "Gamma"}));
    const auto first = ledger::active_category_rows(*db, false).front();
    // Pins the columns as well as the rows, so callers can rely on these four names in this order.
    EXPECT_EQ(first.names(),
              (std::vector<std::string>{"id", "name", "essential", "display_order"}));
    EXPECT_EQ(first["essential"].as_int(), 1);

    EXPECT_EQ(ledger::ordered_category_names(*db),
              (std::vector<std::string>{"transfers", "Alpha", "alpha two", "beta", "Gamma"}));
    // With true the inactive categories are listed too. They keep their own place in the order, so
    // "Zed" with 5 comes before "transfers" with 10.
    EXPECT_EQ(
        ledger::ordered_category_names(*db, true),
        (std::vector<std::string>{"Zed", "transfers", "Alpha", "alpha two", "beta", "Gamma"}));
}

TEST(InitDbRefunds, ExplicitRefundWordsCountButTaxReturnsDoNot) {
    // "Return" counts as a word of its own, and a tax return cancels it wherever it stands, as in
    // "Return of tax return", whatever white space parts the two words. A refund word still counts
    // beside a tax return, as in "REFUNDED tax return". Longer words such as "Returns", "Rebates"
    // and "Prerefund" do not match.
    const std::pair<const char*, bool> cases[] = {
        {"TARGET RETURN", true},
        {"Amazon refund", true},
        {"Item returned to store", true},
        {"Manufacturer REBATE", true},
        {"IRS TAX RETURN PAYMENT", false},
        {"State income tax return", false},
        {"tax\t  return", false},
        {"REFUNDED tax return", true},
        {"Return of tax return", false},
        {"Returns desk", false},
        {"Prerefund hold", false},
        {"Rebates", false},
        {"Grocery run", false},
        {"", false},
    };
    for (const auto& [description, expected] : cases) {
        EXPECT_EQ(ledger::is_explicit_refund(description), expected) << "input: " << description;
    }
}
