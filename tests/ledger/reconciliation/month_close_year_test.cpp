// The close state of a whole year counted at once against the same months counted one by one.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ledger/reconciliation/month_close.hpp"
#include "ledger/reconciliation/month_close_fixture.hpp"
#include "ledger/reconciliation/reconciliation.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::month_close_tests;

namespace {

// Adds one part without comparing it to the row's amount, so the same helper builds sound and
// broken splits.
void split(Ledger& l, std::int64_t id, std::int64_t cents) {
    l.db().execute(R"sql(
        INSERT INTO transaction_splits (transaction_id, category_id, amount_cents)
        VALUES (:id, :category, :cents))sql",
                   {{":id", id}, {":category", l.category("Home")}, {":cents", cents}});
}

/// A year in which every counter is open in some month and several months are closed.
void seed_year(Ledger& l) {
    for (int month = 1; month <= 12; ++month) {
        // Ten characters of date and the terminating zero.
        char date[11];
        // Days run from 4 January to 15 December, and the amounts from -1001 to -1012, so each
        // month has a row of its own in the Joint account.
        std::snprintf(date, sizeof date, "2024-%02d-%02d", month, 3 + month);
        l.txn({.posted_date = date, .amount_cents = -1000 - month, .account = "Joint"});
        // March, June, September and December also get an uncategorised row.
        if (month % 3 == 0) l.bare({.posted_date = date});
    }
    // Rows at a month's first and last days and a year's edges.
    l.txn({.posted_date = "2023-12-31"});
    // The first and last day of May must both count in May, while the rows of 31 December 2023 and
    // 1 January 2025 must stay out of 2024.
    l.txn({.posted_date = "2024-05-01"});
    l.txn({.posted_date = "2024-05-31", .status = "pending"});
    l.txn({.posted_date = "2025-01-01"});
    const std::int64_t placeholder =
        l.txn({.posted_date = "2024-06-10", .source = "receipt", .status = "pending"});
    // The cleared copy settles the receipt placeholder, so June gets no pending transaction from
    // it.
    l.txn({.posted_date = "2024-06-12", .duplicate_of_id = placeholder});
    l.txn({.posted_date = "2024-07-02", .reporting_kind = "transfer"});
    l.bare({.posted_date = "2024-07-03", .excluded_from_reports = 1});

    receipt(l, "2024-02-09", "needs_review");
    // Without a purchase date the receipt belongs to the month of its creation time, which the
    // update below sets to April.
    const std::int64_t undated = receipt(l, std::nullopt, "unmatched");
    l.db().execute("UPDATE receipts SET created_at = '2024-04-02 10:00:00' WHERE id = :id",
                   {{":id", undated}});  // dated by its creation time
    const std::int64_t drafted = receipt(l, "2024-08-20", "matched");
    l.db().execute(R"sql(
        INSERT INTO receipt_extractions (receipt_id, engine, model, status)
        VALUES (:id, 'ocr', 'tesseract', 'draft'))sql",
                   {{":id", drafted}});
    // The pending entry lies on the last day of September and the merged one on the first of
    // October, so a wrong month edge or a missing status filter would show.
    l.db().execute(R"sql(
        INSERT INTO reconciliation_queue (external_id, posted_date, merchant, amount_cents, source,
                                          score, status)
        VALUES ('csv:a', '2024-09-30', 'Shop', -100, 'csv:x.csv', 80, 'pending'),
               ('csv:b', '2024-10-01', 'Shop', -100, 'csv:x.csv', 80, 'merged'))sql");

    // One part is an invalid split even though it equals the whole amount.
    split(l, l.txn({.posted_date = "2024-04-15", .amount_cents = -1000}), -1000);
    // The parts make -1000 against -1100, so this row is both uncategorised and wrongly split. The
    // even row after it has the same parts, which add up and raise neither counter.
    const std::int64_t uneven = l.bare({.posted_date = "2024-11-15", .amount_cents = -1100});
    split(l, uneven, -400);
    split(l, uneven, -600);
    const std::int64_t even = l.bare({.posted_date = "2024-11-16", .amount_cents = -1000});
    split(l, even, -400);
    split(l, even, -600);

    l.txn(transfer("2024-03-09", -500, "Checking"));
    l.txn(transfer("2024-03-10", -700, std::nullopt));
    // This broken pair spans the end of September, so one group is evidence in two months.
    group(l, "confirmed",
          {l.txn(transfer("2024-09-29", -500, "Checking")),
           l.txn(transfer("2024-10-01", 500, "Checking"))});
    group(l, "confirmed",
          {l.txn(transfer("2024-10-09", -500, "Checking")),
           l.txn(transfer("2024-10-10", 500, "Savings"))});
    group(l, "external",
          {l.txn(transfer("2024-12-09", -500, "Checking")),
           l.txn(transfer("2024-12-10", 500, "Savings"))});

    // A reconciled account with a statement that covers only part of the year.
    const std::int64_t joint =
        l.db().scalar("SELECT id FROM accounts WHERE name = 'Joint'").as_int();
    l.db().execute(R"sql(
        UPDATE accounts SET reconciliation_enabled = 1, reconciliation_start_date = '2024-02-15'
        WHERE id = :id)sql",
                   {{":id", joint}});
    l.commit();
    // The activity is read after the Joint rows are in, because a row added to the period later
    // would stop the statement from matching.
    const std::int64_t activity = statement_activity(l.db(), joint, "2024-02-15", "2024-05-20");
    save_statement_reconciliation(l.db(), joint, "2024-02-15", "2024-05-20", "2024-05-20", 100000,
                                  100000 + activity, "reconciled");
    // Follows the first statement without a hole and is waived because its difference of 1230 need
    // not match the ledger. Nothing covers the account after July.
    save_statement_reconciliation(l.db(), joint, "2024-05-21", "2024-07-31", "2024-07-31", 0, 1230,
                                  "waived");

    l.db().execute(R"sql(
        INSERT INTO recurring_commitments (name, start_date, end_date)
        VALUES ('Rent', '2024-01-10', '2024-12-31'))sql");
    // The closes go in last, since a later change to a month's evidence would remove them. They
    // are written directly, past the checks of close_month, so June is stored as closed despite
    // its uncategorised row.
    for (const char* month : {"2024-01", "2024-02", "2024-06", "2024-12"}) l.close(month);
    l.commit();
}

std::vector<std::string> months_of(int year) {
    std::vector<std::string> months;
    for (int month = 1; month <= 12; ++month) {
        // Seven characters, such as "2024-01", and the terminating zero.
        char key[8];
        std::snprintf(key, sizeof key, "%04d-%02d", year, month);
        months.push_back(key);
    }
    return months;
}

}  // namespace

TEST(MonthCloseYear, EveryMonthOfAYearCountedAtOnceMatchesItCountedAlone) {
    // Today lies in 2025, so every month of 2024 is finished.
    Ledger ledger("2025-02-10");
    seed_year(ledger);
    const std::vector<std::string> months = months_of(2024);

    const auto together = month_reconciliation_statuses(ledger.db(), months);
    // This has to stop the test on failure, because the loop indexes both lists by the same
    // position.
    ASSERT_EQ(together.size(), months.size());
    std::map<std::string, std::int64_t> open_somewhere;
    for (std::size_t i = 0; i < months.size(); ++i) {
        const auto alone = month_reconciliation_status(ledger.db(), months[i]);
        // Comparing the JSON forms checks the close state, the note and the issues together.
        EXPECT_EQ(together[i].to_json(), alone.to_json()) << months[i];
        // Sums each counter over the year for the check below.
        for (const auto& [name, n] : alone.issues) open_somewhere[name] += n;
    }
    // The comparison means something only when every counter is open in some month.
    for (const auto name : MONTH_CLOSE_COUNTERS) {
        EXPECT_GT(open_somewhere[std::string(name)], 0) << name;
    }
    // January has a stored close and March has none, so both states are known to occur in the
    // comparison.
    EXPECT_TRUE(together[0].closed);
    EXPECT_FALSE(together[2].closed);
}

TEST(MonthCloseYear, MonthsAreAnsweredInTheOrderAskedAndAnInvalidOneIsRefused) {
    Ledger ledger("2025-02-10");
    seed_year(ledger);
    // The months are out of calendar order and cross a year, so neither sorting nor a range within
    // one year would give the right answer.
    const auto statuses =
        month_reconciliation_statuses(ledger.db(), {"2024-12", "2023-12", "2024-03"});
    ASSERT_EQ(statuses.size(), 3U);
    EXPECT_EQ(statuses[0].month, "2024-12");
    EXPECT_EQ(statuses[1].to_json(), month_reconciliation_status(ledger.db(), "2023-12").to_json());
    EXPECT_EQ(statuses[2].month, "2024-03");
    // Asking for no months is valid and gives an empty list.
    EXPECT_TRUE(month_reconciliation_statuses(ledger.db(), {}).empty());
    // One invalid name refuses the whole call, even with a valid month before it.
    EXPECT_THROW(month_reconciliation_statuses(ledger.db(), {"2024-03", "2024-13"}),
                 ValidationError);
}
