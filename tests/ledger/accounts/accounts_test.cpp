/*
 * Exercises saving, auditing and deleting accounts by calling the ledger functions directly on a
 * profile's database, without web pages. The save tests create an account, close some months, save
 * changed settings and then look at which months are still closed. The cleanup tests plant a row
 * that refers to an account and expect a ValidationError with an exact sentence. The calls under
 * test are followed by a commit where later checks read what they wrote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "ledger/accounts/account_cleanup.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/accounts/accounts_support.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::account_tests;
using ledger::AccountInput;

namespace {

// Pins today for the defaults that use it.
class PinnedClock {
public:
    // Noon UTC falls on 15 March 2026 in time zones from UTC-12 up to just short of UTC+12, so the
    // local date hardly depends on where the test runs.
    PinnedClock() {
        clock::pin(std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} +
                   std::chrono::hours{12});
    }
    // Releases the clock even when a test returns early, so that later tests in the same process
    // do not run on the pinned date.
    ~PinnedClock() { clock::pin(std::nullopt); }
    // Goes through the same clock functions instead of a fixed string, so the expected date
    // follows the local time zone.
    std::string today() const { return clock::local_date(clock::now()); }
};

// Reads a stored account back into the form that save_account takes. A test can then change one
// setting and save the rest as they were. A setting not copied here would go back to its default
// on save and could look like a second change. The account must exist, because the row is
// dereferenced without a check.
AccountInput settings_of(Db& db, std::int64_t id) {
    const auto row = *db.query_one("SELECT * FROM accounts WHERE id = :id", {{":id", id}});
    AccountInput input;
    input.name = row.text("name");
    input.kind = row.text("kind");
    input.institution = row.text("institution");
    input.balance_side = row.text("balance_side");
    input.include_in_position = row.integer("include_in_position") == 1;
    input.include_in_retirement = row.integer("include_in_retirement") == 1;
    input.reconciliation_enabled = row.integer("reconciliation_enabled") == 1;
    input.reconciliation_start_date = row.text("reconciliation_start_date");
    input.position_start_date = row.text("position_start_date");
    input.planning_notes = row.text("planning_notes");
    input.display_order = row.integer("display_order");
    input.active = row.integer("active") == 1;
    return input;
}

}  // namespace

TEST(AccountsSave, ReconciliationChangesReopenTheClosedMonthsFromTheCutOff) {
    struct Case {
        const char* description;
        bool enabled_before;
        const char* stored_start;
        std::function<void(AccountInput&)> change;
        const char* months_left;
    };
    // Months are reopened from the one that holds the cut-off. With a start of 2023-05-01, May,
    // June and January go, and March and April stay. When the start moves, the earlier of the old
    // and new dates counts: 2023-07-01 still cuts at May, while 2023-04-30 cuts at April and
    // leaves just March. Changes that do not touch an enabled reconciliation leave all five
    // closed.
    const Case cases[] = {
        {"enabling with the stored start", false, "2023-05-01",
         [](AccountInput& a) {
             a.reconciliation_enabled = true;
             // A blank start falls back on the stored 2023-05-01. Were today used instead, all
             // five months would stay closed.
             a.reconciliation_start_date = "";
         },
         "2023-03 2023-04"},
        {"disabling", true, "2023-05-01", [](AccountInput& a) { a.reconciliation_enabled = false; },
         "2023-03 2023-04"},
        {"moving the start later reopens from the old start", true, "2023-05-01",
         [](AccountInput& a) { a.reconciliation_start_date = "2023-07-01"; }, "2023-03 2023-04"},
        {"moving the start earlier reopens from the new start", true, "2023-05-01",
         [](AccountInput& a) { a.reconciliation_start_date = "2023-04-30"; }, "2023-03"},
        {"archiving", true, "2023-05-01", [](AccountInput& a) { a.active = false; },
         "2023-03 2023-04"},
        {"renaming", true, "2023-05-01", [](AccountInput& a) { a.name = "Renamed"; },
         "2023-03 2023-04 2023-05 2023-06 2024-01"},
        {"new planning notes", true, "2023-05-01",
         [](AccountInput& a) { a.planning_notes = "Joint with Sam."; },
         "2023-03 2023-04 2023-05 2023-06 2024-01"},
        {"changing a disabled account's start", false, "2023-05-01",
         [](AccountInput& a) { a.reconciliation_start_date = "2023-03-01"; },
         "2023-03 2023-04 2023-05 2023-06 2024-01"},
    };
    for (const auto& c : cases) {
        // A new profile for each case, since a case reopens months and reuses the name "Checking".
        TestProfile profile;
        auto db = profile.db();
        const auto id = add_account(*db, "Checking", [&](AccountInput& a) {
            a.reconciliation_enabled = c.enabled_before;
            a.reconciliation_start_date = c.stored_start;
        });
        // Closed after the account is created, so that just the save below can reopen them.
        close_months(*db, {"2023-03", "2023-04", "2023-05", "2023-06", "2024-01"});
        AccountInput input = settings_of(*db, id);
        c.change(input);
        ledger::save_account(*db, id, input);
        db->commit();
        EXPECT_EQ(closed_months(*db), c.months_left) << "case: " << c.description;
    }
}

TEST(AccountsSave, AnEnabledAccountWithoutAStartStartsToday) {
    // Declared first, so the clock is pinned before any account is saved and stays pinned until
    // the end of the test.
    const PinnedClock clock;
    TestProfile profile;
    auto db = profile.db();
    // One account is enabled as it is created and the other by a later edit, because both ways
    // have to fill in the missing start.
    const auto created =
        add_account(*db, "New", [](AccountInput& a) { a.reconciliation_enabled = true; });
    const auto existing = add_account(*db, "Old");
    close_months(*db, {"2025-12", "2026-03"});
    AccountInput input = settings_of(*db, existing);
    input.reconciliation_enabled = true;
    ledger::save_account(*db, existing, input);
    db->commit();
    for (const auto id : {created, existing}) {
        EXPECT_EQ(db->scalar("SELECT reconciliation_start_date FROM accounts WHERE id = :id",
                             {{":id", id}})
                      .as_text(),
                  clock.today())
            << "account: " << id;
    }
    // The start becomes 2026-03-15, so March 2026 is reopened although the date lies in mid-month.
    // December 2025 comes before it and stays closed.
    EXPECT_EQ(closed_months(*db), "2025-12");
}

TEST(AccountsSave, WithoutAStoredStartTheFirstTransactionIsTheOldCutOff) {
    TestProfile profile;
    auto db = profile.db();
    const auto id = add_account(*db, "Checking");
    add_transaction(*db, id, "2023-06-10");
    add_transaction(*db, id, "2023-08-02");
    // An enabled account from before every one carried a start date.
    db->execute("UPDATE accounts SET reconciliation_enabled = 1 WHERE id = :id", {{":id", id}});
    db->commit();
    close_months(*db, {"2023-05", "2023-06", "2023-07"});
    AccountInput input = settings_of(*db, id);
    input.reconciliation_enabled = false;
    ledger::save_account(*db, id, input);
    db->commit();
    // The earlier transaction, 2023-06-10, sets the cut-off, so June and July are reopened and May
    // stays. Had the one from August been used, all three months would still be closed.
    EXPECT_EQ(closed_months(*db), "2023-05");
}

TEST(AccountsSave, CreatingAndUpdatingAreAuditedWithTheWholeRow) {
    TestProfile profile;
    auto db = profile.db();
    const auto id =
        add_account(*db, "  Brokerage  ", [](AccountInput& a) { a.kind = "brokerage"; });
    // A new profile has no audit entries for accounts, so the entry found here belongs to the
    // account just added.
    const auto created = *db->query_one(
        "SELECT * FROM audit_log WHERE entity_type = 'account' "
        "AND action = 'created'");
    EXPECT_EQ(created.text("entity_id"), std::to_string(id));
    EXPECT_TRUE(created["before_json"].is_null());
    const auto after = nlohmann::json::parse(created.text("after_json"));
    EXPECT_EQ(after["name"], "Brokerage");
    EXPECT_EQ(after["kind"], "brokerage");
    // These two columns are not among the settings that settings_of copies. Finding them shows
    // that the entry records the stored row and not just the input.
    EXPECT_TRUE(after.contains("created_at"));
    EXPECT_TRUE(after.contains("legacy_snapshot_key"));
}

TEST(AccountsCleanup, DeletionRefusesAccountsThatAnythingStillNames) {
    struct Case {
        const char* description;
        const char* seed;
    };
    // The first four seeds refer to the account by id. The last two hold just its name as text, in
    // another letter case, and must count all the same. They have no column for the id, so WHERE
    // :id > 0 is there to let one binding serve all the seeds.
    const Case cases[] = {
        {"a transaction",
         "INSERT INTO transactions (posted_date, merchant, "
         "amount_cents, account_id) "
         "VALUES ('2024-01-02', 'Shop', -100, :id)"},
        {"an alias",
         "INSERT INTO account_aliases (institution_key, alias_name, account_id) "
         "VALUES ('ally', 'CHK 1234', :id)"},
        {"a balance",
         "INSERT INTO account_balance_snapshots (account_id, "
         "as_of_date, balance_cents) "
         "VALUES (:id, '2024-01-31', 100)"},
        {"a commitment",
         "INSERT INTO recurring_commitments (name, account_id) "
         "VALUES ('Rent', :id)"},
        {"a bank connection label",
         "INSERT INTO bank_sync_connections (institution, account_label) "
         "SELECT 'ally', 'SAVINGS' WHERE :id > 0"},
        {"a pending import review",
         "INSERT INTO reconciliation_queue (external_id, posted_date, merchant, "
         "amount_cents, "
         "account_name, source, score) SELECT 'csv:1', '2024-01-02', 'Shop', "
         "-100, 'savings', "
         "'csv', 80 WHERE :id > 0"},
    };
    for (const auto& c : cases) {
        TestProfile profile;
        auto db = profile.db();
        const auto id = add_account(*db, "Savings");
        db->execute(c.seed, {{":id", id}});
        db->commit();
        // Exactly one: the planted row must be found, and must not be counted under two headings.
        EXPECT_EQ(ledger::account_reference_summary(*db, id).total(), 1)
            << "case: " << c.description;
        try {
            ledger::delete_empty_account(*db, id, "Savings");
            // Reached only if the deletion did not throw. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "deleted with " << c.description;
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(),
                         "That account still has linked data. Consolidate "
                         "it instead of deleting it.")
                << "case: " << c.description;
        }
    }
}

TEST(AccountsCleanup, AnsweredOrResolvedReviewsAndOtherLabelsDoNotCount) {
    TestProfile profile;
    auto db = profile.db();
    const auto id = add_account(*db, "Savings");
    // The status makes the difference here: the seed in the test above leaves it out and counts as
    // pending, while a merged review does not count.
    db->execute(R"sql(
        INSERT INTO reconciliation_queue (external_id, posted_date, merchant, amount_cents,
                                          account_name, source, score, status)
        VALUES ('csv:1', '2024-01-02', 'Shop', -100, 'Savings', 'csv', 80, 'merged'))sql");
    // Begins with the account's name but is not equal to it, so labels have to match as a whole.
    db->execute(R"sql(
        INSERT INTO bank_sync_connections (institution, account_label)
        VALUES ('ally', 'Savings Plus'))sql");
    db->commit();
    const auto summary = ledger::account_reference_summary(*db, id);
    EXPECT_EQ(summary.total(), 0);
    // The summary lists a place even when it holds no reference, so the size stays at 13 with a
    // total of 0. Adding a kind of reference changes this number.
    EXPECT_EQ(summary.counts.size(), 13u);
    EXPECT_EQ(summary.counts.front().first, "account_aliases");
    EXPECT_EQ(summary.counts.back().first, "pending_reconciliation");
    EXPECT_EQ(ledger::delete_empty_account(*db, id, "Savings").name, "Savings");
}

TEST(AccountsCleanup, TheLegacyCashAccountCannotBeDeleted) {
    TestProfile profile;
    auto db = profile.db();
    try {
        // Id 1 is the seeded account and the name is correct, so the refusal cannot come from the
        // confirmation.
        ledger::delete_empty_account(*db, 1, "Cash");
        ADD_FAILURE() << "deleted the legacy account";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(),
                     "This account owns legacy balance history. "
                     "Consolidate it into the correct "
                     "account instead.");
    }
}

TEST(AccountsCleanup, AnUnknownReferenceToAccountsStopsEveryCleanup) {
    TestProfile profile;
    auto db = profile.db();
    const auto id = add_account(*db, "Savings");
    const auto other = add_account(*db, "Checking");
    // Both tables stay empty, so it is the foreign key in the schema that stops the cleanup, not a
    // linked row. loan_links is created first but listed second in the sentence, which shows that
    // the names are sorted.
    db->execute_script(R"sql(
        CREATE TABLE loan_links (id INTEGER PRIMARY KEY, lender_account_id INTEGER REFERENCES accounts(id));
        CREATE TABLE card_links (id INTEGER PRIMARY KEY, card_id INTEGER REFERENCES accounts(id));)sql");
    const std::string sentence =
        "Account cleanup is unavailable until this newer account reference is "
        "supported: "
        "card_links.card_id, loan_links.lender_account_id";
    const std::function<void()> actions[] = {
        [&] { ledger::account_reference_summary(*db, id); },
        [&] { ledger::consolidate_accounts(*db, id, other); },
        [&] { ledger::delete_empty_account(*db, id, "Savings"); },
    };
    for (std::size_t i = 0; i < std::size(actions); ++i) {
        try {
            actions[i]();
            ADD_FAILURE() << "action " << i << " went ahead";
        } catch (const ValidationError& e) {
            // One side is a std::string, so this compares the text. With two plain character
            // pointers it would compare addresses, which is why the other checks use EXPECT_STREQ.
            EXPECT_EQ(e.what(), sentence) << "action: " << i;
        }
    }
    try {
        // The tables have to go first, or the refusal about the unknown references would hide the
        // one about the missing account.
        db->execute_script("DROP TABLE loan_links; DROP TABLE card_links;");
        ledger::account_reference_summary(*db, 999);
        ADD_FAILURE() << "counted a missing account";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "That account no longer exists.");
    }
}
