/*
 * Exercises the merging of one ledger account into another, both by calling the consolidation
 * directly and by posting the form. The tests cover the refusals, the full move of linked records
 * and settings, and a failure halfway through. Direct callers commit or roll back themselves, and
 * the helpers commit what they seed so that a later rollback removes only the attempt. Snapshots
 * of the ledger taken before and after show that a refused or failed merge leaves no trace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/errors.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/accounts/account_cleanup.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/accounts/accounts_support.hpp"
#include "support/pinned_clock.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::account_tests;
using ledger::AccountInput;
using ::testing::HasSubstr;

namespace {

// The amount is the same for every account, so two accounts sharing a date hold equal balances.
// That still counts as an overlap, because only the dates are compared.
void add_balance(Db& db, std::int64_t account_id, const char* date) {
    ledger::save_balance(db, account_id, date, 1000, "manual");
    db.commit();
}

// The period starts on the first day of its closing month: the first eight characters of
// 2024-01-31 are kept and "01" is appended, giving 2024-01-01.
void add_statement(Db& db, std::int64_t account_id, const char* period_end) {
    db.execute(R"sql(
        INSERT INTO account_statement_reconciliations
            (account_id, period_start, period_end, opening_balance_cents, closing_balance_cents)
        VALUES (:account, substr(:end, 1, 8) || '01', :end, 0, 0))sql",
               {{":account", account_id}, {":end", period_end}});
    db.commit();
}

// Links an account to the bank provider. The connection is inserted only if none exists yet, so
// repeated calls share one row and the subselect for its id stays unambiguous. Padding the account
// id to 64 digits gives each mapping a key of its own.
void map_simplefin(Db& db, std::int64_t account_id, const char* mode) {
    db.execute(R"sql(
        INSERT INTO simplefin_connections (connection_key, access_url_fingerprint,
                                           access_url_ciphertext)
        SELECT 'connection', printf('%064d', 0), 'sealed'
        WHERE NOT EXISTS (SELECT 1 FROM simplefin_connections))sql");
    db.execute(R"sql(
        INSERT INTO simplefin_accounts (connection_id, account_key, simplefin_account_id,
                                        institution_name, account_name, ledger_account_id,
                                        sync_mode)
        VALUES ((SELECT id FROM simplefin_connections), printf('%064d', :account), :remote,
                'Ally', 'Account', :account, :mode))sql",
               {{":account", account_id},
                {":remote", "ACT-" + std::to_string(account_id)},
                {":mode", mode}});
    db.commit();
}

// Tries a consolidation and returns the refusal, or a marker when it went through. Both ways end
// in a rollback, so one set of accounts can serve many attempts. Only validation errors are turned
// into text; a database error leaves the function as an exception.
std::string refusal(Db& db, std::int64_t source, std::int64_t target) {
    try {
        ledger::consolidate_accounts(db, source, target);
    } catch (const ValidationError& e) {
        db.rollback();
        return e.what();
    }
    db.rollback();
    return "(consolidated)";
}

// A snapshot of everything a consolidation may touch, to show that a failure
// changed nothing.
std::string ledger_state(Db& db) {
    std::string out;
    // Joining text with NULL gives NULL in SQLite, and group_concat skips such rows. The ifnull
    // calls keep those rows visible in the snapshot.
    for (const char* sql : {
             "SELECT group_concat(id || ':' || name || ':' || active || ':' || "
             "ifnull(legacy_snapshot_key, '-') || ':' || include_in_position || "
             "':' || "
             "planning_notes, '|') FROM accounts",
             "SELECT group_concat(id || ':' || ifnull(account_id, '-'), '|') "
             "FROM transactions",
             "SELECT group_concat(alias_name || ':' || account_id, '|') FROM "
             "account_aliases",
             "SELECT group_concat(account_label, '|') FROM bank_sync_connections",
             "SELECT group_concat(ifnull(account_name, '-'), '|') FROM "
             "reconciliation_queue",
             "SELECT group_concat(ledger_account_id, '|') FROM "
             "simplefin_accounts",
             "SELECT group_concat(month, '|') FROM month_reconciliations",
             "SELECT COUNT(*) FROM audit_log",
         }) {
        out += db.scalar(sql).as_text() + "\n";
    }
    return out;
}

}  // namespace

TEST(AccountsConsolidation, RefusesWithTheOwnersSentence) {
    TestProfile profile;
    auto db = profile.db();
    const auto checking = add_account(*db, "Checking");
    const auto old_checking = add_account(*db, "Old Checking");
    const auto archived = add_account(*db, "Closed", [](AccountInput& a) { a.active = false; });
    const auto card = add_account(*db, "Card", [](AccountInput& a) {
        a.kind = "credit_card";
        a.balance_side = "liability";
    });
    // The lengths are chosen around the limit of 1,000 characters. Notes of 600 and 399 are joined
    // by two line breaks, which makes 1001 and is refused. The third account repeats the first
    // text, so the merged notes stay at 600.
    const auto long_notes = add_account(
        *db, "Long notes", [](AccountInput& a) { a.planning_notes = std::string(600, 'a'); });
    const auto more_notes = add_account(
        *db, "More notes", [](AccountInput& a) { a.planning_notes = std::string(399, 'b'); });
    const auto same_notes = add_account(
        *db, "Same notes", [](AccountInput& a) { a.planning_notes = std::string(600, 'a'); });
    struct Case {
        std::int64_t source;
        std::int64_t target;
        const char* sentence;
    };
    const Case cases[] = {
        {checking, checking, "Choose two different accounts to consolidate."},
        {checking, 999, "One of those accounts no longer exists."},
        {999, checking, "One of those accounts no longer exists."},
        {checking, archived, "The surviving account must be active."},
        {card, checking, "An asset cannot be consolidated into a liability, or vice versa."},
        {1, old_checking, "(consolidated)"},  // only the Cash account has a legacy key
        {long_notes, more_notes,
         "The combined planning notes exceed 1,000 characters. Shorten one "
         "account first."},
        {long_notes, same_notes, "(consolidated)"},  // a repeated note is kept once
    };
    // Two of the pairs succeed, and their accounts could not be used again if the helper did not
    // undo the merge.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(*db, c.source, c.target), c.sentence)
            << "source: " << c.source << " target: " << c.target;
    }
    // The same pair was accepted in the loop above. Giving the target a legacy key of its own is
    // the only change, so it must be the cause of the refusal.
    db->execute(
        "UPDATE accounts SET legacy_snapshot_key = 'roth_ira_cents' "
        "WHERE id = :id",
        {{":id", old_checking}});
    db->commit();
    EXPECT_EQ(refusal(*db, 1, old_checking),
              "Both accounts own different legacy balance histories; choose a "
              "non-legacy target.");
}

// An overlap is refused because two records for one date cannot both survive under one account.
// The first attempt has a single shared date; the second collects three kinds of conflict and
// expects them all in one sentence, in a fixed order.
TEST(AccountsConsolidation, OverlappingHistoriesAreNamedAndNothingMoves) {
    TestProfile profile;
    auto db = profile.db();
    const auto source = add_account(*db, "Old Checking");
    const auto target = add_account(*db, "Checking");
    for (const auto id : {source, target}) add_balance(*db, id, "2024-01-31");
    EXPECT_EQ(refusal(*db, source, target),
              "Consolidation stopped because the accounts overlap: dated "
              "balances on 2024-01-31. "
              "Resolve those records first so Quorvanta does not guess which one "
              "wins.");

    // The dates are seeded out of order to show that the message sorts them. With January there
    // are five shared dates, but only the four earliest are named, so 2024-05-31 is left out
    // although it was inserted first here.
    for (const char* date : {"2024-05-31", "2024-02-29", "2024-04-30", "2024-03-31"}) {
        for (const auto id : {source, target}) add_balance(*db, id, date);
    }
    add_balance(*db, source, "2023-12-31");  // only on one side: no overlap
    for (const auto id : {source, target}) add_statement(*db, id, "2024-01-31");
    // Two mappings conflict only when both import; an account set to "compare" would not add this
    // reason.
    map_simplefin(*db, source, "import");
    map_simplefin(*db, target, "import");
    const std::string before = ledger_state(*db);
    EXPECT_EQ(refusal(*db, source, target),
              "Consolidation stopped because the accounts overlap: dated "
              "balances on 2024-01-31, "
              "2024-02-29, 2024-03-31, 2024-04-30; statement reconciliations on "
              "2024-01-31; both "
              "accounts have automatic bank-provider mappings. Resolve those "
              "records first so "
              "Quorvanta does not guess which one wins.");
    EXPECT_EQ(ledger_state(*db), before);
}

// Runs a complete merge through the form and then checks each table it touches. The source and
// target settings differ on purpose, so each merged value shows which side it came from.
TEST(AccountsConsolidation, MovesEveryReferenceMergesTheSettingsAndArchivesTheSource) {
    TestProfile profile;
    auto db = profile.db();
    const auto target = add_account(*db, "Checking", [](AccountInput& a) {
        a.include_in_position = true;
        a.position_start_date = "2023-06-01";
        a.reconciliation_enabled = true;
        a.reconciliation_start_date = "2024-02-01";
        a.planning_notes = "Bills come out of here.";
        a.display_order = 50;
    });
    // The legacy Cash account merges into Checking, which inherits its grid
    // column.
    const auto source = 1;
    // Cash gets the earlier start dates, which should win over those of Checking. The blanks
    // around its note are expected to be trimmed before the texts are joined.
    db->execute(R"sql(
        UPDATE accounts SET include_in_position = 1, position_start_date = '2022-01-01',
            reconciliation_enabled = 1, reconciliation_start_date = '2023-09-01',
            include_in_retirement = 0, institution = 'wallet', planning_notes = ' Float. '
        WHERE id = 1)sql");
    db->commit();
    add_transaction(*db, source, "2023-10-05");
    add_balance(*db, source, "2023-10-31");
    add_balance(*db, target, "2023-11-30");
    db->execute(R"sql(
        INSERT INTO account_aliases (institution_key, alias_name, account_id)
        VALUES ('ally', 'CASH 1', 1))sql");
    db->execute(R"sql(
        INSERT INTO bank_sync_connections (institution, account_label) VALUES ('ally', 'CASH'))sql");
    // Both rows name the account, once in lower case, but only the pending one should follow the
    // merge. The dismissed row keeps its old name as a record of the past.
    db->execute(R"sql(
        INSERT INTO reconciliation_queue (external_id, posted_date, merchant, amount_cents,
                                          account_name, source, score, status)
        VALUES ('csv:1', '2023-10-06', 'Shop', -100, 'cash', 'csv', 80, 'pending'),
               ('csv:2', '2023-10-07', 'Shop', -200, 'Cash', 'csv', 80, 'dismissed'))sql");
    db->commit();
    // The only transaction lies in October, so the closed months on either side show that nothing
    // else is reopened.
    close_months(*db, {"2023-09", "2023-10", "2023-11"});

    auto client = profile.client();
    client.get("/accounts");
    const auto res =
        client.post("/accounts/consolidate", {{"source_account_id", "1"},
                                              {"target_account_id", std::to_string(target)},
                                              {"confirm_consolidation", "yes"}});
    EXPECT_EQ(res.header("Location"), "/accounts?view=accounts#account-cleanup");
    // The five records are one transaction, one balance, one alias, one connection label and one
    // pending queue row. The dismissed queue row is not counted.
    EXPECT_THAT(landing_page(client, res),
                HasSubstr("Consolidated Cash into Checking; moved 5 linked "
                          "record(s) and archived "
                          "the empty source."));

    const auto archived = *db->query_one("SELECT * FROM accounts WHERE id = 1");
    // The source keeps its row and gets a name that contains its id, so archived names stay
    // distinct from one another.
    EXPECT_EQ(archived.text("name"), "Cash (merged #1)");
    for (const char* column :
         {"active", "include_in_position", "include_in_retirement", "reconciliation_enabled"}) {
        EXPECT_EQ(archived.integer(column), 0) << "column: " << column;
    }
    // The legacy key moves and is not copied: it is cleared here and appears on the surviving
    // account below.
    EXPECT_TRUE(archived["legacy_snapshot_key"].is_null());

    const auto merged = *db->query_one("SELECT * FROM accounts WHERE id = :id", {{":id", target}});
    EXPECT_EQ(merged.text("legacy_snapshot_key"), "cash_cents");
    EXPECT_EQ(merged.text("position_start_date"), "2022-01-01");
    EXPECT_EQ(merged.text("reconciliation_start_date"), "2023-09-01");
    EXPECT_EQ(merged.text("planning_notes"), "Bills come out of here.\n\nFloat.");
    // Checking was created with 50, so a result of 10 shows that the lower position in the list is
    // kept.
    EXPECT_EQ(merged.integer("display_order"), 10);
    EXPECT_EQ(merged.text("institution"), "wallet");

    EXPECT_EQ(
        count(*db, "SELECT COUNT(*) FROM transactions WHERE account_id = :id", {{":id", target}}),
        1);
    // One of the two balances was already on Checking and the other came from Cash.
    EXPECT_EQ(count(*db,
                    "SELECT COUNT(*) FROM account_balance_snapshots WHERE "
                    "account_id = :id",
                    {{":id", target}}),
              2);
    EXPECT_EQ(db->scalar("SELECT account_id FROM account_aliases").as_int(), target);
    // The stored label was "CASH", so labels are matched to the account name without regard to
    // case.
    EXPECT_EQ(db->scalar("SELECT account_label FROM bank_sync_connections").as_text(), "Checking");
    // The inner query fixes the order of the rows before they are joined, since group_concat
    // promises none by itself.
    EXPECT_EQ(db->scalar("SELECT group_concat(account_name, ',') FROM "
                         "(SELECT account_name FROM reconciliation_queue ORDER BY id)")
                  .as_text(),
              "Checking,Cash");
    // The moved transaction reopened its month through the schema's triggers.
    EXPECT_EQ(closed_months(*db), "2023-09 2023-11");

    const auto audit =
        *db->query_one("SELECT * FROM audit_log WHERE entity_type = 'account_consolidation'");
    EXPECT_EQ(audit.text("entity_id"), "1->" + std::to_string(target));
    EXPECT_EQ(audit.text("action"), "consolidated");
    EXPECT_EQ(audit.text("details"),
              "Moved all account references from Cash to "
              "Checking and archived the empty source "
              "account.");
    // The audit entry holds the state from before the merge, including the number of references
    // per table, so the source still carries its old name there and the archived one only in the
    // later state.
    const auto before = nlohmann::json::parse(audit.text("before_json"));
    EXPECT_EQ(before["references"]["transactions"], 1);
    EXPECT_EQ(before["references"]["pending_reconciliation"], 1);
    EXPECT_EQ(before["source"]["name"], "Cash");
    EXPECT_EQ(nlohmann::json::parse(audit.text("after_json"))["source"]["name"],
              "Cash (merged #1)");
}

// A position account without a start date counts from the beginning of its history. The merge must
// therefore keep the empty date; taking 2024-01-01 from the target would cut off the older records
// of the source.
TEST(AccountsConsolidation, APositionAccountWithoutAStartKeepsTheMergedPositionOpenEnded) {
    TestProfile profile;
    auto db = profile.db();
    const auto source =
        add_account(*db, "Old", [](AccountInput& a) { a.include_in_position = true; });
    const auto target = add_account(*db, "New", [](AccountInput& a) {
        a.include_in_position = true;
        a.position_start_date = "2024-01-01";
    });
    const auto result = ledger::consolidate_accounts(*db, source, target);
    db->commit();
    EXPECT_EQ(result.archived_name, "Old (merged #" + std::to_string(source) + ")");
    EXPECT_TRUE(
        db->scalar("SELECT position_start_date FROM accounts WHERE id = :id", {{":id", target}})
            .is_null());
}

TEST(AccountsConsolidation, AConfirmationIsRequired) {
    TestProfile profile;
    auto db = profile.db();
    const auto target = add_account(*db, "Checking");
    auto client = profile.client();
    client.get("/accounts");
    // Only the exact word "yes" is accepted, so the same word in capitals is refused like an empty
    // answer.
    for (const char* confirm : {"", "no", "YES"}) {
        const auto res =
            client.post("/accounts/consolidate", {{"source_account_id", "1"},
                                                  {"target_account_id", std::to_string(target)},
                                                  {"confirm_consolidation", confirm}});
        EXPECT_THAT(landing_page(client, res),
                    HasSubstr("Confirm that the source and destination are the same logical "
                              "account."))
            << "confirm: " << confirm;
    }
    // The helper returns the single number the query yields, so this reads the active flag itself
    // and does not count rows.
    EXPECT_EQ(count(*db, "SELECT active FROM accounts WHERE id = 1"), 1);
}

TEST(AccountsConsolidation, AFailurePartWayChangesNothing) {
    TestProfile profile;
    auto db = profile.db();
    const auto source =
        add_account(*db, "Old Checking", [](AccountInput& a) { a.planning_notes = "Old notes"; });
    const auto target = add_account(*db, "Checking");
    add_transaction(*db, source, "2024-01-05");
    db->execute(R"sql(
        INSERT INTO account_aliases (institution_key, alias_name, account_id)
        VALUES ('ally', 'OLD CHK', :id))sql",
                {{":id", source}});
    db->execute(R"sql(
        INSERT INTO bank_sync_connections (institution, account_label)
        VALUES ('ally', 'Old Checking'))sql");
    db->commit();
    // Moving the transaction would reopen this month, so the closed month in the snapshot shows
    // whether that side effect was undone as well.
    close_months(*db, {"2024-01"});
    // A comparison-only mapping is no overlap, but a ledger account holds one
    // mapping at most: the move of the mappings fails after the transactions and
    // aliases have already moved.
    map_simplefin(*db, source, "compare");
    map_simplefin(*db, target, "import");
    const std::string before = ledger_state(*db);

    // The failure comes from a database constraint and not from validation, so the refusal helper,
    // which catches only validation errors, is of no use here.
    EXPECT_THROW(ledger::consolidate_accounts(*db, source, target), DbError);
    EXPECT_EQ(ledger_state(*db), before);  // even before the caller rolls back
    // Ends the transaction on this connection before the client's request writes to the same
    // database.
    db->rollback();

    auto client = profile.client();
    client.get("/accounts");
    const auto res =
        client.post("/accounts/consolidate", {{"source_account_id", std::to_string(source)},
                                              {"target_account_id", std::to_string(target)},
                                              {"confirm_consolidation", "yes"}});
    // Through the form the same failure ends as an error message on the page, and the ledger must
    // be just as unchanged.
    EXPECT_THAT(landing_page(client, res), HasSubstr("flash-error\">UNIQUE constraint failed: "
                                                     "simplefin_accounts.ledger_account_id"));
    EXPECT_EQ(ledger_state(*db), before);
}

TEST(AccountsConsolidation, ARenamedConnectionLabelIsStampedWithTheClocksTime) {
    TestProfile profile;
    auto db = profile.db();
    const auto target = add_account(*db, "Checking");
    db->execute(R"sql(
        INSERT INTO bank_sync_connections (institution, account_label) VALUES ('ally', 'CASH'))sql");
    db->commit();
    {
        // The clock is pinned only around the merge. The row was inserted before that, so a
        // matching stamp can only come from the renaming.
        const PinnedClock pinned(PINNED_AT);
        ledger::consolidate_accounts(*db, 1, target);
        db->commit();
    }
    const auto row = *db->query_one("SELECT account_label, updated_at FROM bank_sync_connections");
    EXPECT_EQ(row.text("account_label"), "Checking");
    EXPECT_EQ(row.text("updated_at"), PINNED_STAMP);
}
