/*
 * Checks when a calendar month may be closed, what blocks it and what opens it again. Tests build
 * a Ledger with a pinned today, seed rows, commit, and then call the ledger functions or post to
 * the web routes. The counters from month_close_issues are the common evidence: close_month
 * refuses a month without activity or with a blocking counter above 0. A stored close lasts only
 * while its evidence is untouched, so the order of seeding and closing matters throughout.
 */
#include "ledger/reconciliation/month_close.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/errors.hpp"
#include "ledger/reconciliation/month_close_fixture.hpp"
#include "ledger/reconciliation/reconciliation.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::month_close_tests;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::only_flash;

namespace {

// Turns the outcome of a close into a comparable string. MonthCloseBlocked messages come through
// here as well, so it must stay a ValidationError; an exception outside that family escapes and
// fails the test. The "(accepted)" marker keeps a success from matching an expected sentence.
std::string refusal(const std::function<void()>& work) {
    try {
        work();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "(accepted)";
}

/// The counters of a month that are not 0, "name=n" joined by blanks, in their order.
std::string open_counters(Db& db, const std::string& month) {
    std::string out;
    // active_transactions is among these pairs although it blocks nothing, so a sound month with
    // one row reads "active_transactions=1" and only a month without activity gives an empty
    // string.
    for (const auto& [name, n] : month_close_issues(db, month)) {
        if (n == 0) continue;
        if (!out.empty()) out += " ";
        out += name + "=" + std::to_string(n);
    }
    return out;
}

}  // namespace

TEST(MonthClose, OnlyAFinishedCalendarMonthWithAValidNameCanBeClosed) {
    // With today on 15 June, May is the latest finished month. June and July have rows, so their
    // refusals come from the calendar and not from a lack of activity.
    Ledger ledger("2024-06-15");
    ledger.txn({.posted_date = "2024-06-02"});
    ledger.txn({.posted_date = "2024-07-02"});
    ledger.commit();
    // The rows also fix the order of the checks: 2031-01 has no activity yet gets the calendar
    // sentence, and 2024-05 passes both earlier checks before its emptiness is reported.
    // Full-width digits are refused, so the name must be made of ASCII digits.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-06", "Only a finished calendar month can be reconciled."},
        {"2024-07", "Only a finished calendar month can be reconciled."},
        {"2031-01", "Only a finished calendar month can be reconciled."},
        {"2024-13", "Choose a valid reconciliation month."},
        {"2024-00", "Choose a valid reconciliation month."},
        {"2024-3", "Choose a valid reconciliation month."},
        {"2024-03-01", "Choose a valid reconciliation month."},
        {"２０２４-03", "Choose a valid reconciliation month."},
        {"", "Choose a valid reconciliation month."},
        {"2024-05", "A month without ledger activity does not need to be closed."},
    };
    for (const auto& [month, sentence] : cases) {
        EXPECT_EQ(refusal([&] { close_month(ledger.db(), month); }), sentence)
            << "input: " << month;
    }
    // A refused close must leave no stored row behind.
    EXPECT_EQ(ledger.closed_months(), "");
}

TEST(MonthClose, TransfersExcludedRowsAndSoftDuplicatesAreNoActivity) {
    Ledger ledger;
    ledger.txn({.posted_date = "2024-03-02", .category = "Transfers"});
    ledger.txn({.posted_date = "2024-03-03", .excluded_from_reports = 1});
    ledger.txn({.posted_date = "2024-03-04", .reporting_kind = "loan"});
    // The original sits in February, so the March duplicate pointing at it cannot bring any
    // countable row into March.
    const std::int64_t counted = ledger.txn({.posted_date = "2024-02-04"});
    ledger.txn({.posted_date = "2024-03-05", .duplicate_of_id = counted});
    // The one-member external group settles this transfer. Left ungrouped, a transfer with an
    // account would raise unpaired_transfers and the counters below would not be empty.
    group(ledger, "external", {ledger.txn(transfer("2024-03-06", -500, "Checking"))});
    ledger.commit();
    EXPECT_EQ(open_counters(ledger.db(), "2024-03"), "");
    EXPECT_EQ(refusal([&] { close_month(ledger.db(), "2024-03"); }),
              "A month without ledger activity does not need to be closed.");
}

TEST(MonthClose, EachBlockingCounterCountsItsOwnEvidence) {
    struct Case {
        const char* what;
        std::function<void(Ledger&)> seed;
        const char* counters;  ///< besides one active, categorised row
    };
    // Expected strings list every counter that is not 0, so each case also proves that its
    // evidence leaks into no other counter.
    const Case cases[] = {
        {"an uncategorised row", [](Ledger& l) { l.bare({}); },
         "active_transactions=2 uncategorized_transactions=1"},
        {"an uncategorised row with a valid split",
         [](Ledger& l) {
             // Two parts of -400 and -600 add up to the row's -1000, and such a split stands in
             // for the missing category. The row still counts as active, which makes 2 with the
             // common row.
             const std::int64_t id = l.bare({.amount_cents = -1000});
             for (const std::int64_t part : {-400, -600}) {
                 l.db().execute(R"sql(
                     INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
                     VALUES (:id, :category, :part))sql",
                                {{":id", id}, {":category", l.category("Home")}, {":part", part}});
             }
         },
         "active_transactions=2"},
        {"an uncategorised transfer", [](Ledger& l) { l.bare({.reporting_kind = "transfer"}); },
         "active_transactions=1"},
        {"a pending row", [](Ledger& l) { l.txn({.status = "pending"}); },
         "active_transactions=2 pending_transactions=1"},
        {"a pending receipt row with a cleared bank copy",
         [](Ledger& l) {
             // A receipt row is a placeholder, so a cleared bank copy settles it even when the
             // copy is dated in the next month. The copy itself is a duplicate and adds nothing to
             // active_transactions.
             const std::int64_t placeholder = l.txn({.source = "receipt", .status = "pending"});
             l.txn({.posted_date = "2024-04-02", .duplicate_of_id = placeholder});
         },
         "active_transactions=2"},
        {"a pending bank row with a cleared copy",
         [](Ledger& l) {
             // The same shape as the receipt case but without the receipt source: here the cleared
             // copy does not settle the pending row, so the source decides.
             const std::int64_t pending = l.txn({.status = "pending"});
             l.txn({.duplicate_of_id = pending});
         },
         "active_transactions=2 pending_transactions=1"},
        {"an unmatched receipt", [](Ledger& l) { receipt(l, "2024-03-09", "needs_review"); },
         "active_transactions=1 receipt_reviews=1"},
        {"a receipt of another month", [](Ledger& l) { receipt(l, "2024-04-09", "unmatched"); },
         "active_transactions=1"},
        {"a receipt draft",
         [](Ledger& l) {
             // The receipt has the default status "matched", which keeps receipt_reviews at 0. Two
             // drafts and one approved extraction count as 1, because the counter counts receipts
             // with a draft and not the drafts.
             const std::int64_t id = receipt(l, "2024-03-09");
             for (const char* status : {"draft", "draft", "approved"}) {
                 l.db().execute(R"sql(
                     INSERT INTO receipt_extractions (receipt_id, engine, model, status)
                     VALUES (:id, 'ocr', 'tesseract', :status))sql",
                                {{":id", id}, {":status", status}});
             }
         },
         "active_transactions=1 draft_extractions=1"},
        {"a pending import review",
         [](Ledger& l) {
             // Only the pending entry counts. The status is part of external_id to give the two
             // entries different keys.
             for (const char* status : {"pending", "merged"}) {
                 l.db().execute(R"sql(
                     INSERT INTO reconciliation_queue (external_id, posted_date, merchant,
                                                       amount_cents, source, score, status)
                     VALUES (:key, '2024-03-09', 'Shop', -100, 'csv:x.csv', 80, :status))sql",
                                {{":key", std::string("csv:") + status}, {":status", status}});
             }
         },
         "active_transactions=1 reconciliation_reviews=1"},
        {"a split of one part",
         [](Ledger& l) {
             // The single part equals the whole -1000, so the sum is right; the split is invalid
             // because it has fewer than two parts.
             const std::int64_t id = l.txn({.amount_cents = -1000});
             l.db().execute(R"sql(
                 INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
                 VALUES (:id, :category, -1000))sql",
                            {{":id", id}, {":category", l.category("Home")}});
         },
         "active_transactions=2 invalid_transaction_splits=1"},
        {"splits that no longer add up",
         [](Ledger& l) {
             // The parts make -1000 against a row of -1100. A split that does not add up gives no
             // category either, so the same row raises two counters.
             const std::int64_t id = l.bare({.amount_cents = -1100});
             for (const std::int64_t part : {-400, -600}) {
                 l.db().execute(R"sql(
                     INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
                     VALUES (:id, :category, :part))sql",
                                {{":id", id}, {":category", l.category("Home")}, {":part", part}});
             }
         },
         "active_transactions=2 uncategorized_transactions=1 invalid_transaction_splits=1"},
        {"an unpaired transfer", [](Ledger& l) { l.txn(transfer("2024-03-09", -500, "Checking")); },
         "active_transactions=1 unpaired_transfers=1"},
        {"an unpaired transfer without an account",
         [](Ledger& l) { l.txn(transfer("2024-03-09", -500, std::nullopt)); },
         "active_transactions=1"},
        {"a pair in one account",
         [](Ledger& l) {
             // The amounts cancel, but both sides are in one account. The second side is dated in
             // April, and March still counts the group because one member falls in it.
             group(l, "confirmed",
                   {l.txn(transfer("2024-03-09", -500, "Checking")),
                    l.txn(transfer("2024-04-01", 500, "Checking"))});
         },
         "active_transactions=1 invalid_transfer_groups=1"},
        {"a pair that does not cancel",
         [](Ledger& l) {
             // -500 and 400 leave -100, so the group is invalid although its accounts differ.
             group(l, "confirmed",
                   {l.txn(transfer("2024-03-09", -500, "Checking")),
                    l.txn(transfer("2024-03-10", 400, "Savings"))});
         },
         "active_transactions=1 invalid_transfer_groups=1"},
        {"a pair with a side without an account",
         [](Ledger& l) {
             // The amounts cancel here; the missing account alone makes the group invalid.
             group(l, "confirmed",
                   {l.txn(transfer("2024-03-09", -500, "Checking")),
                    l.txn(transfer("2024-03-10", 500, std::nullopt))});
         },
         "active_transactions=1 invalid_transfer_groups=1"},
        {"a pair that lost a side",
         [](Ledger& l) {
             // A confirmed group needs both sides. The member counts under invalid_transfer_groups
             // and not also as an unpaired transfer.
             group(l, "confirmed", {l.txn(transfer("2024-03-09", -500, "Checking"))});
         },
         "active_transactions=1 invalid_transfer_groups=1"},
        {"a sound pair",
         [](Ledger& l) {
             // The reference for the broken pairs above: two members, two different accounts and a
             // sum of 0 raise nothing.
             group(l, "confirmed",
                   {l.txn(transfer("2024-03-09", -500, "Checking")),
                    l.txn(transfer("2024-03-10", 500, "Savings"))});
         },
         "active_transactions=1"},
        {"a one-sided group of two",
         [](Ledger& l) {
             // The same two rows are sound in a confirmed group, but an external group stands for
             // a transfer with one side in the ledger, so two members make it invalid.
             group(l, "external",
                   {l.txn(transfer("2024-03-09", -500, "Checking")),
                    l.txn(transfer("2024-03-10", 500, "Savings"))});
         },
         "active_transactions=1 invalid_transfer_groups=1"},
        {"a reconciled account without statements",
         [](Ledger& l) { l.account("Joint", "asset", "2024-03-15"); },
         "active_transactions=1 account_statement_gaps=1"},
        {"a reconciled account starting after the month",
         [](Ledger& l) { l.account("Joint", "asset", "2024-04-01"); }, "active_transactions=1"},
        {"a missing recurring bill",
         [](Ledger& l) {
             // The commitment starts on 10 March, after the common row of 5 March, and no later
             // transaction meets it within the month.
             l.db().execute(R"sql(
                 INSERT INTO recurring_commitments (name, start_date, end_date)
                 VALUES ('Rent', '2024-03-10', '2024-03-31'))sql");
         },
         "active_transactions=1 confirmed_recurring_gaps=1"},
    };
    for (const auto& c : cases) {
        // A fresh ledger for each case keeps evidence from adding up across cases.
        Ledger ledger;
        // This common row accounts for the 1 in active_transactions; cases that seed another
        // counted row expect 2.
        ledger.txn({.posted_date = "2024-03-05"});
        c.seed(ledger);
        ledger.commit();
        EXPECT_EQ(open_counters(ledger.db(), "2024-03"), c.counters) << "input: " << c.what;
    }
}

TEST(MonthClose, ARefusalNamesEveryOpenIssueInTheirOrder) {
    Ledger ledger;
    ledger.bare({.posted_date = "2024-03-02"});
    ledger.bare({.posted_date = "2024-03-03"});
    ledger.txn({.posted_date = "2024-03-04", .status = "pending"});
    ledger.commit();
    // The exception is caught by its own type, and not through refusal(), because the month and
    // the issue list it carries are checked too.
    try {
        close_month(ledger.db(), "2024-03");
        // Without this line a close that wrongly succeeded would skip the catch block and pass
        // unnoticed.
        ADD_FAILURE() << "the month closed";
    } catch (const MonthCloseBlocked& e) {
        EXPECT_STREQ(e.what(),
                     "2024-03 cannot be closed yet: 2 uncategorized transactions, 1 pending "
                     "transaction.");
        EXPECT_EQ(e.month(), "2024-03");
        // 2 uncategorised and 1 pending make 3. The three active transactions are in the list but
        // are left out of the blocking total.
        EXPECT_EQ(blocking_issue_count(e.issues()), 3);
        // The list holds all 11 counters, those at 0 included; only the message leaves the zeros
        // out.
        EXPECT_EQ(e.issues().size(), 11u);
    }

    // New evidence extends the sentence in counter order, and each count chooses its own singular
    // or plural: "2 receipt reviews" but "1 unpaired transfer".
    receipt(ledger, "2024-03-09", "unmatched");
    receipt(ledger, "2024-03-10", "unmatched");
    ledger.txn(transfer("2024-03-11", -500, "Checking"));
    ledger.commit();
    EXPECT_EQ(refusal([&] { close_month(ledger.db(), "2024-03"); }),
              "2024-03 cannot be closed yet: 2 uncategorized transactions, 1 pending transaction, "
              "2 receipt reviews, 1 unpaired transfer.");
}

TEST(MonthClose, AClosedMonthReportsItsCloseAndAnyEvidenceEditReopensIt) {
    Ledger ledger("2024-06-15");
    const std::int64_t row = ledger.txn({.posted_date = "2024-03-05", .merchant = "Corner Shop"});
    ledger.commit();
    close_month(ledger.db(), "2024-03");
    ledger.commit();
    const auto status = month_reconciliation_status(ledger.db(), "2024-03").to_json();
    EXPECT_EQ(status["closed"], true);
    EXPECT_EQ(status["stored_closed"], true);
    // The time is exactly noon because the ledger's pinned clock, and not the system clock, dates
    // the close.
    EXPECT_EQ(status["closed_at"], "2024-06-15 12:00:00");
    EXPECT_EQ(status["note"], "Reviewed and closed in Quorvanta");
    EXPECT_EQ(status["issue_count"], 0);
    EXPECT_EQ(status["issues"]["active_transactions"], 1);

    auto client = ledger.profile().client();
    client.get("/transactions");
    // The form repeats the seeded values, with 12.50 as an expense standing for the stored -12.50,
    // and adds a note. Even so small an edit drops the close.
    const auto res = client.post("/transactions/" + std::to_string(row) + "/edit",
                                 {{"merchant", "Corner Shop"},
                                  {"posted_date", "2024-03-05"},
                                  {"amount", "12.50"},
                                  {"direction", "expense"},
                                  {"category", "Groceries"},
                                  {"status", "cleared"},
                                  {"notes", "just a note"}});
    EXPECT_EQ(only_flash(client.follow(res)), "success: Transaction updated.");
    EXPECT_FALSE(ledger.closed("2024-03"));
    // An open month reports empty strings for its closing time and note, so nothing of the earlier
    // close remains visible.
    const auto open = month_reconciliation_status(ledger.db(), "2024-03");
    EXPECT_FALSE(open.closed);
    EXPECT_EQ(open.closed_at, "");
    EXPECT_EQ(open.note, "");

    // Moving a row out of a closed month reopens both months.
    ledger.txn({.posted_date = "2024-04-05"});
    ledger.commit();
    // Both months must be closed before the move. April can be closed only because a row of its
    // own was just added.
    close_month(ledger.db(), "2024-03");
    close_month(ledger.db(), "2024-04");
    // This is plain SQL and not the edit route, so the reopening cannot depend on code in that
    // route. The old month loses a row and the new one gains it, and both closes go.
    ledger.db().execute("UPDATE transactions SET posted_date = '2024-04-06' WHERE id = :id",
                        {{":id", row}});
    ledger.commit();
    EXPECT_EQ(ledger.closed_months(), "");
}

TEST(MonthClose, ReconciledStatementsCoverTheMonthOnlyWhileTheyStillMatchTheLedger) {
    struct Case {
        const char* what;
        std::function<void(Ledger&, std::int64_t)> seed;
        std::int64_t march_gaps;
        std::int64_t april_gaps;
    };
    // Saves a statement whose balances agree with the ledger: closing minus opening equals the
    // activity of the period. For 15 March to 14 April the rows give -2500 - 1500 = -4000, so it
    // opens at 100000 and closes at 96000. Starting high for negative activity keeps the closing
    // balance above 0.
    auto statement = [](Ledger& l, std::int64_t account, const char* start, const char* end,
                        const char* status = "reconciled",
                        std::optional<std::string_view> through = std::nullopt) {
        const std::int64_t activity = statement_activity(l.db(), account, start, end);
        save_statement_reconciliation(l.db(), account, start, end, through.value_or(end),
                                      activity < 0 ? 100000 : 0,
                                      activity < 0 ? 100000 + activity : activity, status);
    };
    // Coverage has to begin on 15 March, the account's reconciliation start. A statement ending on
    // 14 April covers March and leaves the rest of April open, hence 0 and 1. One starting on 16
    // March misses a single day and leaves a gap in March, but not in April.
    const Case cases[] = {
        {"a statement from the reconciliation start",
         [&](Ledger& l, std::int64_t a) { statement(l, a, "2024-03-15", "2024-04-14"); }, 0, 1},
        {"two statements back to back",
         [&](Ledger& l, std::int64_t a) {
             statement(l, a, "2024-03-15", "2024-04-14");
             // This statement starts the day after the first one ends, so no day between them is
             // uncovered.
             statement(l, a, "2024-04-15", "2024-05-14");
         },
         0, 0},
        {"statements with a hole",
         [&](Ledger& l, std::int64_t a) {
             statement(l, a, "2024-03-15", "2024-04-10");
             // 11 to 14 April belong to neither statement. March ends before the hole and stays
             // covered.
             statement(l, a, "2024-04-15", "2024-05-14");
         },
         0, 1},
        {"a statement that starts too late",
         [&](Ledger& l, std::int64_t a) { statement(l, a, "2024-03-16", "2024-04-30"); }, 1, 0},
        {"a draft statement",
         [&](Ledger& l, std::int64_t a) { statement(l, a, "2024-03-15", "2024-04-30", "draft"); },
         1, 1},
        {"a waived statement with a difference",
         [&](Ledger& l, std::int64_t a) {
             // The balances claim 1230 while the ledger's activity is -4000. A waived statement
             // covers its period despite the difference.
             save_statement_reconciliation(l.db(), a, "2024-03-15", "2024-04-30", "2024-04-30", 0,
                                           1230, "waived");
         },
         0, 0},
        {"a waived statement imported only part of the way",
         [&](Ledger& l, std::int64_t a) {
             // Imported through 29 April for a period ending on the 30th. One missing day
             // disqualifies the whole statement, so March has a gap as well.
             save_statement_reconciliation(l.db(), a, "2024-03-15", "2024-04-30", "2024-04-29", 0,
                                           1230, "waived");
         },
         1, 1},
        {"a statement whose activity changed since",
         [&](Ledger& l, std::int64_t a) {
             // The statement is saved against an activity of -4000, and the later row makes it
             // -4999. The comparison is made again at counting time, so the statement stops
             // covering both of its months, not only April.
             statement(l, a, "2024-03-15", "2024-04-30");
             l.txn({.posted_date = "2024-04-20", .amount_cents = -999, .account = "Joint"});
         },
         1, 1},
        {"a statement whose row was deleted since",
         [&](Ledger& l, std::int64_t a) {
             statement(l, a, "2024-03-15", "2024-04-30");
             // Removing the -2500 row leaves an activity of -1500 against the saved -4000, which
             // has the same effect as an added row.
             l.db().execute("DELETE FROM transactions WHERE posted_date = '2024-03-20'");
         },
         1, 1},
    };
    for (const auto& c : cases) {
        Ledger ledger;
        // The account has to exist with its start date before the cases run, since they save
        // statements under its id.
        const std::int64_t joint = ledger.account("Joint", "asset", "2024-03-15");
        ledger.txn({.posted_date = "2024-03-20", .amount_cents = -2500, .account = "Joint"});
        ledger.txn({.posted_date = "2024-04-12", .amount_cents = -1500, .account = "Joint"});
        ledger.commit();
        c.seed(ledger, joint);
        ledger.commit();
        const auto count = [&](const char* month) {
            // Position 9 is account_statement_gaps. The index relies on the fixed counter order,
            // so a counter inserted before it would make these checks read another one.
            return month_close_issues(ledger.db(), month)[9].second;
        };
        EXPECT_EQ(count("2024-03"), c.march_gaps) << "input: " << c.what << ", March";
        EXPECT_EQ(count("2024-04"), c.april_gaps) << "input: " << c.what << ", April";
    }
}

TEST(MonthClose, AccountsWithoutAStartAreWalkedFromTheirFirstTransactionAndArchivedOnesNot) {
    Ledger ledger;
    // No start date is given, so the walk begins at the account's first transaction, 20 March:
    // February has no gap and March has one.
    ledger.db().execute(R"sql(
        INSERT INTO accounts (name, reconciliation_enabled) VALUES ('Legacy', 1))sql");
    ledger.txn({.posted_date = "2024-03-20", .account = "Legacy"});
    // Inactive, but enabled since 2020 without any statement: if it were walked, it would add a
    // gap to the months checked below.
    ledger.db().execute(R"sql(
        INSERT INTO accounts (name, reconciliation_enabled, reconciliation_start_date, active)
        VALUES ('Old', 1, '2020-01-01', 0))sql");
    ledger.commit();
    EXPECT_EQ(month_close_issues(ledger.db(), "2024-02")[9].second, 0);
    EXPECT_EQ(month_close_issues(ledger.db(), "2024-03")[9].second, 1);
    const std::int64_t legacy = ledger.count("SELECT id FROM accounts WHERE name = 'Legacy'");
    // The balance falls from 1250 to 0, matching the seeded row's default of -12.50. Starting on
    // the day of the first transaction is enough to cover March.
    save_statement_reconciliation(ledger.db(), legacy, "2024-03-20", "2024-03-31", "2024-03-31",
                                  1250, 0, "reconciled");
    EXPECT_EQ(month_close_issues(ledger.db(), "2024-03")[9].second, 0);
}

TEST(MonthClose, BaselineClosesWithBlockersAreReopenedAndTheOwnersAreKept) {
    Ledger ledger;
    // These three months get an uncategorised row and so have a blocker; April gets a categorised
    // one and has none.
    for (const char* month : {"2024-01", "2024-02", "2024-03"}) {
        ledger.bare({.posted_date = std::string(month) + "-05"});
    }
    ledger.txn({.posted_date = "2024-04-05"});
    // Reopening needs both the baseline note and a blocker. January and March have both. April has
    // the note but no blocker, and February has a blocker but the ordinary note of an owner's
    // close, so those two stay closed.
    ledger.close("2024-03", "Upgrade baseline: existing historical ledger treated as reviewed");
    ledger.close("2024-01", "Upgrade baseline: existing historical ledger treated as reviewed");
    ledger.close("2024-04", "Upgrade baseline: existing historical ledger treated as reviewed");
    ledger.close("2024-02");
    ledger.commit();
    // March was stored before January, yet the result lists January first: the months come back in
    // calendar order.
    EXPECT_EQ(reopen_invalid_baseline_months(ledger.db()),
              (std::vector<std::string>{"2024-01", "2024-03"}));
    EXPECT_EQ(ledger.closed_months(), "2024-02 2024-04");
}

TEST(MonthClose, TheCloseAndReopenActionsAuditAndGoBackWhereAsked) {
    Ledger ledger("2024-06-15");
    ledger.txn({.posted_date = "2024-03-05"});
    ledger.bare({.posted_date = "2024-04-05"});
    ledger.commit();
    auto client = ledger.profile().client();
    client.get("/accounts?view=reconciliation");

    auto res =
        client.post("/months/2024-03/close", {{"return_to", "/accounts?view=reconciliation"}});
    EXPECT_EQ(res.header("Location"), "/accounts?view=reconciliation");
    EXPECT_EQ(only_flash(client.follow(res)),
              "success: 2024-03 is closed and now included in averages.");
    EXPECT_TRUE(ledger.closed("2024-03"));
    // The highest id is the newest entry, so this reads what the request just wrote.
    auto audit = *ledger.db().query_one("SELECT * FROM audit_log ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(audit.text("entity_type"), "month");
    EXPECT_EQ(audit.text("entity_id"), "2024-03");
    EXPECT_EQ(audit.text("action"), "closed");
    EXPECT_EQ(nlohmann::json::parse(audit.text("after_json")),
              (nlohmann::json{{"month", "2024-03"}, {"status", "reconciled"}}));

    // A return address outside the application is not followed and /transactions is used instead.
    // The close is refused as well, because of April's uncategorised row.
    res = client.post("/months/2024-04/close", {{"return_to", "https://evil.example/"}});
    EXPECT_EQ(res.header("Location"), "/transactions");
    EXPECT_EQ(only_flash(client.follow(res)),
              "error: 2024-04 cannot be closed yet: 1 uncategorized transaction.");
    // A badly formed month still reaches the handler and comes back as a flash message.
    EXPECT_EQ(only_flash(client.follow(client.post("/months/2024-6/close"))),
              "error: Choose a valid reconciliation month.");

    // April was never closed, since its close was refused above. Reopening it still reports
    // success and writes the same kind of audit entry as for March.
    for (const char* month : {"2024-03", "2024-04"}) {
        res = client.post(std::string("/months/") + month + "/reopen");
        EXPECT_EQ(res.header("Location"), "/transactions") << "input: " << month;
        EXPECT_EQ(only_flash(client.follow(res)),
                  std::string("success: ") + month + " was reopened and removed from averages.")
            << "input: " << month;
        audit = *ledger.db().query_one("SELECT * FROM audit_log ORDER BY id DESC LIMIT 1");
        EXPECT_EQ(audit.text("action"), "reopened") << "input: " << month;
        EXPECT_EQ(nlohmann::json::parse(audit.text("before_json")),
                  (nlohmann::json{{"month", month}, {"status", "reconciled"}}))
            << "input: " << month;
    }
    EXPECT_EQ(ledger.closed_months(), "");
}

TEST(MonthClose, TheReconciliationViewListsFinishedMonthsWithTheirIssues) {
    // June is still running on this date, so it must stay off the list although it has activity.
    Ledger ledger("2024-06-15");
    ledger.txn({.posted_date = "2024-03-05"});
    ledger.bare({.posted_date = "2024-04-05"});
    ledger.txn({.posted_date = "2024-06-05"});
    ledger.commit();
    close_month(ledger.db(), "2024-03");
    ledger.commit();
    auto client = ledger.profile().client();
    const std::string page = client.get("/accounts?view=reconciliation").body;
    EXPECT_THAT(page, HasSubstr("action=\"/months/2024-03/reopen\""));
    EXPECT_THAT(page, HasSubstr("action=\"/months/2024-04/close\""));
    // The trailing "<" pins the end of the text: the singular form, with no further issue after
    // it.
    EXPECT_THAT(page, HasSubstr("1 uncategorized transaction<"));
    EXPECT_THAT(page, Not(HasSubstr("/months/2024-06/")));
    EXPECT_THAT(page, HasSubstr("action=\"/accounts/1/statements\""));
    // The month actions belong to the reconciliation view; the plain accounts page must not carry
    // them.
    EXPECT_THAT(client.get("/accounts").body, Not(HasSubstr("/months/2024-03/")));
}
