/*
 * Exercises how one balance per account and date passes between the account's owner, who types it,
 * and a retirement statement, which writes it as evidence. The helpers act out a statement's life:
 * saving first captures the balance about to be displaced, stores it on the statement row and then
 * writes the snapshot; deleting reads that stored state back and offers it for restoring.
 * Everything meets on the same date, so typed and statement balances compete for one row. The
 * tests then check audit rows, refusals, ownership and timestamps.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/errors.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/accounts/accounts_support.hpp"
#include "support/pinned_clock.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using namespace quorvanta::account_tests;
using ledger::EvidenceBalance;
using ledger::PriorBalanceState;

namespace {

// Serves as the statement's period end, the evidence date and the snapshot lookup date, so a typed
// balance and a statement always land on the same account and date.
constexpr const char* DATE = "2024-03-31";
constexpr const char* EVIDENCE_TYPE = "retirement_statement";
constexpr const char* EVIDENCE_SOURCE = "retirement_statement";
constexpr const char* EVIDENCE_NOTES = "Ending balance from retirement statement";

// Looks at DATE only, so a balance saved for another day is not found here. An absent row comes
// back as an empty optional, which the tests use to prove a deletion.
std::optional<Row> snapshot(Db& db, std::int64_t account_id) {
    return db.query_one(
        "SELECT * FROM account_balance_snapshots WHERE "
        "account_id = :a AND as_of_date = :d",
        {{":a", account_id}, {":d", DATE}});
}

// Saving and deleting both build their evidence here, so the two calls describe the balance
// identically. The values are positional and must follow the member order of EvidenceBalance.
EvidenceBalance evidence_for(std::int64_t account_id, std::int64_t statement_id,
                             std::int64_t ending_cents) {
    return {account_id,      DATE,          EVIDENCE_TYPE, statement_id, ending_cents,
            EVIDENCE_SOURCE, EVIDENCE_NOTES};
}

/*
** Saves a retirement statement ending on DATE the way its owner does: asks
*which prior balance
** to keep, stores it on the statement, then writes the statement's own balance.
*/
std::int64_t save_statement(Db& db, std::int64_t account_id, std::int64_t ending_cents) {
    // Read before the upsert below, so it still holds the previously saved ending. When 100000 is
    // corrected to 100500, this row says 100000, which is what the snapshot holds at that moment.
    const auto existing = db.query_one(
        "SELECT * FROM retirement_statement_records WHERE "
        "account_id = :a AND period_end = :d",
        {{":a", account_id}, {":d", DATE}});
    // Has to run before the statement and the snapshot are written, because afterwards the
    // displaced balance would be gone. The old ending is passed so the current snapshot can be
    // recognised as this statement's own; a first save has none and passes nullopt.
    const auto prior = ledger::prior_balance_state_for_evidence_save(
        db, account_id, DATE, EVIDENCE_TYPE, existing,
        existing ? std::optional<std::int64_t>(existing->integer("ending_balance_cents"))
                 : std::nullopt,
        EVIDENCE_SOURCE, EVIDENCE_NOTES);
    // Saving the same account and period end again updates the row in place, so its id survives
    // and ids held by the tests remain valid. The prior columns are overwritten each time, so an
    // earlier prior survives only if the call above returned it again.
    db.execute(R"sql(
        INSERT INTO retirement_statement_records
            (account_id, period_start, period_end, opening_balance_cents, ending_balance_cents,
             prior_balance_existed, prior_balance_cents, prior_balance_source, prior_balance_notes)
        VALUES (:a, '2024-01-01', :d, 0, :ending, :existed, :cents, :source, :notes)
        ON CONFLICT (account_id, period_end) DO UPDATE SET
            ending_balance_cents = excluded.ending_balance_cents,
            prior_balance_existed = excluded.prior_balance_existed,
            prior_balance_cents = excluded.prior_balance_cents,
            prior_balance_source = excluded.prior_balance_source,
            prior_balance_notes = excluded.prior_balance_notes)sql",
               {{":a", account_id},
                {":d", DATE},
                {":ending", ending_cents},
                {":existed", prior.existed},
                {":cents", prior.cents},
                {":source", prior.source},
                {":notes", prior.notes}});
    // Looked up rather than taken from the last insert, since the conflict path inserts nothing.
    // Filtering by account alone is enough because the tests keep one statement per account.
    const std::int64_t id =
        db.scalar("SELECT id FROM retirement_statement_records WHERE account_id = :a",
                  {{":a", account_id}})
            .as_int();
    // Comes after the upsert because the snapshot records the statement's id as its owner.
    ledger::write_evidence_owned_balance(db, evidence_for(account_id, id, ending_cents));
    db.commit();
    return id;
}

// The statement must still exist, as the query result is dereferenced directly.
PriorBalanceState stored_prior(Db& db, std::int64_t statement_id) {
    const auto row = *db.query_one("SELECT * FROM retirement_statement_records WHERE id = :id",
                                   {{":id", statement_id}});
    // The optional readers keep SQL NULL apart from empty text, and the comparisons depend on it:
    // a prior with notes "" is not equal to one with notes nullopt.
    return {row.integer("prior_balance_existed") == 1, row["prior_balance_cents"].opt_int(),
            row["prior_balance_source"].opt_text(), row["prior_balance_notes"].opt_text()};
}

// Deletes the statement the way its owner does, restoring the balance it
// displaced.
bool delete_statement(Db& db, std::int64_t statement_id) {
    const auto row = *db.query_one("SELECT * FROM retirement_statement_records WHERE id = :id",
                                   {{":id", statement_id}});
    // Runs while the statement row still exists, because both the ending balance and the stored
    // prior are read from it. The result tells whether the snapshot still belonged to the
    // statement; the statement row is deleted either way.
    const bool restored = ledger::restore_evidence_owned_balance(
        db,
        evidence_for(row.integer("account_id"), statement_id, row.integer("ending_balance_cents")),
        stored_prior(db, statement_id));
    db.execute("DELETE FROM retirement_statement_records WHERE id = :id", {{":id", statement_id}});
    db.commit();
    return restored;
}

// Turns the outcome into text so one table can hold refusals and successes side by side. Only
// ValidationError is caught; another exception type would escape and fail the test.
std::string refusal(Db& db, std::int64_t account_id, const std::string& date,
                    std::optional<std::int64_t> cents) {
    try {
        ledger::save_balance(db, account_id, date, cents);
    } catch (const ValidationError& e) {
        return e.what();
    }
    // Undoes an accepted save so that cases do not build on each other, and so that the table test
    // can expect zero snapshots at the end.
    db.rollback();
    return "(saved)";
}

}  // namespace

TEST(BalancesSave, WritesUpdatesAndDeletesWithAnAuditRowEachTime) {
    TestProfile profile;
    auto db = profile.db();
    const auto id = add_account(*db, "Savings");
    ledger::save_balance(*db, id, DATE, 1000, "inline edit", "  first  ");
    // Leaves out the notes, which replaces the earlier "first" with empty text instead of keeping
    // it.
    ledger::save_balance(*db, id, DATE, 2500, "manual");
    db->commit();
    const auto row = *snapshot(*db, id);
    EXPECT_EQ(row.integer("balance_cents"), 2500);
    EXPECT_EQ(row.text("source"), "manual");
    EXPECT_EQ(row.text("notes"), "");

    // An absent amount means delete, unlike 0, which is a balance in its own right.
    ledger::save_balance(*db, id, DATE, std::nullopt);
    // Deleting a balance that is not there still succeeds and is still recorded.
    ledger::save_balance(*db, id, "2024-04-30", std::nullopt);
    db->commit();
    EXPECT_FALSE(snapshot(*db, id));

    const auto audits = db->query(
        "SELECT * FROM audit_log WHERE entity_type = "
        "'account_balance' ORDER BY id");
    // Stops the test on a wrong count, since the loop below indexes a four-entry array by audit
    // row.
    ASSERT_EQ(audits.size(), 4u);
    const char* actions[] = {"created", "updated", "deleted", "deleted"};
    for (std::size_t i = 0; i < audits.size(); ++i) {
        EXPECT_EQ(audits[i].text("action"), actions[i]) << "audit row: " << i;
        EXPECT_EQ(audits[i].text("details"), "Savings") << "audit row: " << i;
    }
    // The audited entity is the account id and date joined by a colon, because a balance is
    // identified by that pair.
    EXPECT_EQ(audits[0].text("entity_id"), std::to_string(id) + ":" + DATE);
    // The notes were passed with two spaces on each side, so this also shows that they are trimmed
    // before being stored.
    EXPECT_EQ(nlohmann::json::parse(audits[0].text("after_json"))["notes"], "first");
    // The deletion records the last saved value, 2500, not the original 1000.
    EXPECT_EQ(nlohmann::json::parse(audits[2].text("before_json"))["balance_cents"], 2500);
    EXPECT_EQ(audits[3].text("entity_id"), std::to_string(id) + ":2024-04-30");
    // Nothing existed for that date, so the audit row has no earlier state to show.
    EXPECT_TRUE(audits[3]["before_json"].is_null());
}

TEST(BalancesSave, RefusesWithTheOwnersSentence) {
    TestProfile profile;
    auto db = profile.db();
    const auto id = add_account(*db, "Savings");
    struct Case {
        std::int64_t account;
        const char* date;
        std::optional<std::int64_t> cents;
        const char* sentence;
    };
    // The second case has both a missing account and a bad date and expects the account sentence,
    // which fixes the order of the checks. The 2023-02-29 case has no amount, so dates are
    // validated for deletions too. The last two show what is accepted: a real leap day with a zero
    // balance, and a date with surrounding spaces.
    const Case cases[] = {
        {999, DATE, 100, "That account no longer exists."},
        {999, "never", 100, "That account no longer exists."},
        {id, "2024-02-30", 100, "Choose a valid balance date."},
        {id, "2023-02-29", std::nullopt, "Choose a valid balance date."},
        {id, "2024/03/31", 100, "Choose a valid balance date."},
        {id, "20240331", 100, "Choose a valid balance date."},
        {id, "", 100, "Choose a valid balance date."},
        {id, DATE, -1, "Balances use a positive magnitude; account type supplies the sign."},
        {id, "2024-02-29", 0, "(saved)"},
        {id, " 2024-03-31 ", 100, "(saved)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(*db, c.account, c.date, c.cents), c.sentence) << "date: " << c.date;
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM account_balance_snapshots"), 0);
}

TEST(BalancesEvidence, ARetirementStatementKeepsAndRestoresTheBalanceItDisplaced) {
    TestProfile profile;
    auto db = profile.db();
    const auto account =
        add_account(*db, "Roth IRA", [](ledger::AccountInput& a) { a.kind = "roth_ira"; });
    ledger::save_balance(*db, account, DATE, 90000, "manual", "typed from the app");
    db->commit();

    const auto statement = save_statement(*db, account, 100000);
    // The typed balance with its source and notes, exactly as it must be kept on the statement.
    const PriorBalanceState typed{true, 90000, std::string("manual"),
                                  std::string("typed from the app")};
    EXPECT_EQ(stored_prior(*db, statement), typed);
    EXPECT_EQ(snapshot(*db, account)->text("evidence_type"), EVIDENCE_TYPE);
    EXPECT_EQ(snapshot(*db, account)->integer("evidence_record_id"), statement);

    // Saved again without edits (even with a corrected ending): the first prior
    // stays.
    save_statement(*db, account, 100000);
    // The snapshot holds 100000 and belongs to the statement, so it is not taken as a new prior;
    // 90000 stays even though the ending moves to 100500.
    save_statement(*db, account, 100500);
    EXPECT_EQ(stored_prior(*db, statement), typed);

    // The owner types over the statement's balance: the typed one becomes the
    // prior.
    ledger::save_balance(*db, account, DATE, 110000, "inline edit");
    db->commit();
    // Typing over the balance clears its evidence link, which is how the next save can tell that
    // it is no longer the statement's.
    EXPECT_TRUE(snapshot(*db, account)->operator[]("evidence_type").is_null());
    save_statement(*db, account, 100500);
    // The notes are empty text rather than nullopt because a typed balance without notes stores
    // "".
    const PriorBalanceState edited{true, 110000, std::string("inline edit"), std::string("")};
    EXPECT_EQ(stored_prior(*db, statement), edited);

    EXPECT_TRUE(delete_statement(*db, statement));
    const auto restored = *snapshot(*db, account);
    // The latest displaced balance returns, 110000, not the 90000 from before the first save.
    EXPECT_EQ(restored.integer("balance_cents"), 110000);
    EXPECT_EQ(restored.text("source"), "inline edit");
    EXPECT_TRUE(restored["evidence_type"].is_null());
    EXPECT_TRUE(restored["evidence_record_id"].is_null());
}

TEST(BalancesEvidence, ABalanceTheOwnerChangedOrDeletedIsNeverOverwrittenOnDeletion) {
    TestProfile profile;
    auto db = profile.db();
    const auto account =
        add_account(*db, "401k", [](ledger::AccountInput& a) { a.kind = "roth_401k"; });

    // No balance before: deleting the statement removes its own balance.
    auto statement = save_statement(*db, account, 50000);
    // A default PriorBalanceState means that no balance existed, so deletion has nothing to put
    // back and removes the snapshot instead.
    EXPECT_EQ(stored_prior(*db, statement), PriorBalanceState{});
    EXPECT_TRUE(delete_statement(*db, statement));
    EXPECT_FALSE(snapshot(*db, account));

    // The owner overwrote the statement's balance: deleting the statement leaves
    // it alone.
    statement = save_statement(*db, account, 50000);
    ledger::save_balance(*db, account, DATE, 51000, "inline edit");
    db->commit();
    EXPECT_FALSE(delete_statement(*db, statement));
    EXPECT_EQ(snapshot(*db, account)->integer("balance_cents"), 51000);

    // The owner deleted it: nothing comes back, and a later statement knows there
    // was none.
    statement = save_statement(*db, account, 50000);
    ledger::save_balance(*db, account, DATE, std::nullopt);
    db->commit();
    // The statement row is still there and gets updated, so the id already held remains right and
    // the return value can be ignored.
    save_statement(*db, account, 50000);
    EXPECT_EQ(stored_prior(*db, statement), PriorBalanceState{});
    ledger::save_balance(*db, account, DATE, std::nullopt);
    db->commit();
    // With the snapshot gone there is nothing the statement owns, so restoring reports false and
    // creates no row.
    EXPECT_FALSE(delete_statement(*db, statement));
    EXPECT_FALSE(snapshot(*db, account));
}

TEST(BalancesEvidence, AnUnownedBalanceEqualToTheEvidenceCountsAsItsOwn) {
    TestProfile profile;
    auto db = profile.db();
    const auto account = add_account(*db, "Roth IRA");
    auto statement = save_statement(*db, account, 70000);
    // As written before owners were recorded: same value, no owner, a prior with
    // no source.
    db->execute(R"sql(
        UPDATE account_balance_snapshots SET evidence_type = NULL, evidence_record_id = NULL;
    )sql");
    db->execute(R"sql(
        UPDATE retirement_statement_records SET prior_balance_existed = 1,
            prior_balance_cents = 65000, prior_balance_source = '', prior_balance_notes = NULL)sql");
    db->commit();
    save_statement(*db, account, 70000);
    // The unowned 70000 equals the statement's stored ending, so it counts as the statement's own.
    // The stored 65000 is carried over as it was; otherwise 70000 would have become the prior.
    EXPECT_EQ(stored_prior(*db, statement), (PriorBalanceState{true, 65000, "", std::nullopt}));

    // Another evidence row's balance is not this one's, even with the same
    // figures.
    db->execute("UPDATE account_balance_snapshots SET evidence_record_id = :other",
                {{":other", statement + 1}});
    db->commit();
    EXPECT_FALSE(delete_statement(*db, statement));
    // The statement is gone by now although nothing was restored. Clearing the leftover owner lets
    // the next save start from an unowned balance.
    db->execute(
        "UPDATE account_balance_snapshots SET evidence_record_id = NULL, "
        "evidence_type = NULL");
    db->commit();
    statement = save_statement(*db, account, 70000);
    // Replaces whatever prior that save stored, so the deletion below has to restore one with an
    // empty source and NULL notes.
    db->execute(R"sql(
        UPDATE retirement_statement_records SET prior_balance_existed = 1,
            prior_balance_cents = 65000, prior_balance_source = '', prior_balance_notes = NULL)sql");
    db->commit();
    EXPECT_TRUE(delete_statement(*db, statement));
    const auto restored = *snapshot(*db, account);
    EXPECT_EQ(restored.integer("balance_cents"), 65000);
    // An empty stored source comes back as "manual" and NULL notes come back as empty text.
    EXPECT_EQ(restored.text("source"), "manual");
    EXPECT_EQ(restored.text("notes"), "");
}

TEST(BalancesClock, EveryWriteIsStampedWithTheClocksTime) {
    TestProfile profile;
    auto db = profile.db();
    const auto account =
        add_account(*db, "Roth IRA", [](ledger::AccountInput& a) { a.kind = "roth_ira"; });
    // Reads the row afresh on each call, so it reflects the latest write.
    const auto stamps = [&] {
        const auto row = *snapshot(*db, account);
        return row.text("created_at") + " / " + row.text("updated_at");
    };
    {
        // Each pin lasts for its own block, so every write gets a distinct, known time. The ISO
        // input is stored with a space instead of the T and without the offset.
        const PinnedClock pinned("2001-02-03T04:05:06+00:00");
        ledger::save_balance(*db, account, DATE, 1000, "manual");
        db->commit();
    }
    EXPECT_EQ(stamps(), "2001-02-03 04:05:06 / 2001-02-03 04:05:06");
    {
        const PinnedClock pinned("2001-02-04T00:00:00+00:00");
        ledger::save_balance(*db, account, DATE, 2500, "manual");
        db->commit();
    }
    // An update moves only updated_at; created_at keeps the time of the first write. The
    // statement's write and the restore below follow the same rule.
    EXPECT_EQ(stamps(), "2001-02-03 04:05:06 / 2001-02-04 00:00:00");
    std::int64_t statement = 0;
    {
        const PinnedClock pinned("2001-02-05T00:00:00+00:00");
        statement = save_statement(*db, account, 3000);
    }
    EXPECT_EQ(stamps(), "2001-02-03 04:05:06 / 2001-02-05 00:00:00");
    {
        const PinnedClock pinned("2001-02-06T00:00:00+00:00");
        ASSERT_TRUE(delete_statement(*db, statement));
    }
    EXPECT_EQ(stamps(), "2001-02-03 04:05:06 / 2001-02-06 00:00:00");

    const auto other = add_account(*db, "Savings");
    {
        const PinnedClock pinned("2001-02-07T00:00:00+00:00");
        // Writes straight to an account with no snapshot, covering the insert path, where both
        // stamps take the same time. No statement is saved for this account; the record id is
        // simply passed in.
        ledger::write_evidence_owned_balance(*db, evidence_for(other, 1, 500));
        db->commit();
    }
    EXPECT_EQ(db->scalar("SELECT created_at || ' / ' || updated_at FROM account_balance_snapshots "
                         "WHERE account_id = :a",
                         {{":a", other}})
                  .as_text(),
              "2001-02-07 00:00:00 / 2001-02-07 00:00:00");
}
