/*
 * Checks how recurring commitments turn into expected dates and which of those dates are reported
 * as missing. Date stepping and pattern matching are tested on values in memory. The other tests
 * store commitments and, where needed, transactions in a ledger, then ask for alerts as of a given
 * day. For an alert to stay away, an active commitment's due date must have a matching transaction
 * inside its date window and tolerance, or an acceptance that still fits the commitment. Many
 * tests end the schedule early so that a single occurrence remains.
 */
#include "ledger/recurring/recurring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/reconciliation/month_close_fixture.hpp"
#include "ledger/recurring/recurring_reviews.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::month_close_tests;
using ::testing::ElementsAre;

namespace {

// Builds a commitment in memory, without a ledger. With no due day the day of the start date is
// used; with no start date the schedule depends on the due day.
RecurringCommitment schedule(const std::string& cadence, std::optional<std::string> start,
                             std::optional<int> due_day = std::nullopt,
                             std::optional<std::string> end = std::nullopt) {
    RecurringCommitment c;
    c.name = "Schedule";
    c.cadence = cadence;
    c.start_date = std::move(start);
    c.due_day = due_day;
    c.end_date = std::move(end);
    return c;
}

std::string joined(const std::vector<std::string>& dates, std::size_t limit = 99) {
    std::string out;
    for (std::size_t i = 0; i < dates.size() && i < limit; ++i) {
        if (!out.empty()) out += " ";
        // Drops the year and its dash, so 2024-02-29 becomes 02-29. The year is the one passed to
        // expected_dates and needs no repeating in the tables.
        out += dates[i].substr(5);
    }
    return out;
}

/// A commitment row, committed; `adjust` is SQL-free: it names the columns to set.
struct CommitmentSeed {
    std::string name = "Mortgage";
    // A blank pattern falls back to the words of the name, so tests without one choose a name that
    // fits the merchant.
    std::string pattern = "";
    std::string direction = "expense";
    std::string cadence = "monthly";
    // Without a due day this also makes the 15th the expected day, which the date windows below
    // are measured from.
    std::string start = "2024-03-15";
    std::optional<std::string> end{};
    // Left empty, no amount is expected and a payment is not judged by its size.
    std::optional<std::int64_t> expected{};
    std::int64_t tolerance = 0;
    std::optional<int> due_day{};
    std::string status = "active";
    std::optional<std::int64_t> category_id{};
    std::optional<std::int64_t> account_id{};
};

// Stores the seed as one row and returns its id for tests that accept an occurrence or compare the
// alert's commitment.
std::int64_t commit_commitment(Ledger& ledger, const CommitmentSeed& c) {
    ledger.db().execute(R"sql(
        INSERT INTO recurring_commitments (name, merchant_pattern, direction, cadence, start_date,
            end_date, expected_amount_cents, tolerance_cents, due_day, status, category_id,
            account_id)
        VALUES (:name, :pattern, :direction, :cadence, :start, :end, :expected, :tolerance,
                :due_day, :status, :category, :account))sql",
                        {{":name", c.name},
                         {":pattern", c.pattern},
                         {":direction", c.direction},
                         {":cadence", c.cadence},
                         {":start", c.start},
                         {":end", c.end},
                         {":expected", c.expected},
                         {":tolerance", c.tolerance},
                         {":due_day", c.due_day},
                         {":status", c.status},
                         {":category", c.category_id},
                         {":account", c.account_id}});
    const std::int64_t id = ledger.db().last_insert_rowid();
    ledger.commit();
    return id;
}

// Writes each alert as name@date in the order returned, so one string compares both content and
// order. An empty string means that nothing is missing.
std::string missing_dates(Ledger& ledger, int year, const std::string& as_of) {
    std::string out;
    for (const auto& alert : confirmed_recurring_alerts(ledger.db(), year, as_of)) {
        if (!out.empty()) out += " ";
        out += alert.merchant + "@" + alert.expected_date;
    }
    return out;
}

}  // namespace

// Each step is taken from the intended day and not from the previous result. That is why a
// schedule on the 31st gives 02-29 and then 03-31; stepping from the shortened date would stay on
// the 29th for the rest of the year.
TEST(RecurringSchedule, StepsFromTheDueDayAndClampsToMonthEndsAndLeapYears) {
    struct Case {
        RecurringCommitment commitment;
        int year;
        std::string dates;
        bool whole_list;  ///< false: `dates` is how the list begins
    };
    // Some traces: due day 10 with a start on 2024-03-15 skips 03-10 and begins on 04-10. With an
    // end on 2024-04-29 the date 04-30 falls out, so the list stops at 03-31. Schedules from an
    // earlier year keep their rhythm: every two weeks from 2019-12-27 gives 01-10. Without a start
    // date the due day applies from January, and a schedule that lies wholly outside the year
    // gives no dates.
    const Case cases[] = {
        {schedule("monthly", "2024-01-31"), 2024,
         "01-31 02-29 03-31 04-30 05-31 06-30 07-31 08-31 09-30 10-31 11-30 12-31", true},
        {schedule("monthly", "2023-01-31"), 2023, "01-31 02-28 03-31 04-30 05-31", false},
        {schedule("monthly", "2023-08-31"), 2024, "01-31 02-29 03-31", false},
        {schedule("quarterly", "2023-11-15"), 2024, "02-15 05-15 08-15 11-15", true},
        {schedule("annual", "2020-02-29"), 2023, "02-28", true},
        {schedule("annual", "2020-02-29"), 2024, "02-29", true},
        {schedule("monthly", "2024-03-15", 10), 2024, "04-10 05-10", false},
        {schedule("monthly", "2024-01-15", 31, "2024-04-29"), 2024, "01-31 02-29 03-31", true},
        {schedule("monthly", std::nullopt, 5), 2024, "01-05 02-05", false},
        {schedule("biweekly", "2024-01-05"), 2024, "01-05 01-19 02-02", false},
        {schedule("biweekly", "2024-01-05", std::nullopt, "2024-01-31"), 2024, "01-05 01-19", true},
        {schedule("weekly", "2023-12-28"), 2024, "01-04 01-11 01-18", false},
        {schedule("biweekly", "2019-12-27"), 2020, "01-10 01-24 02-07", false},
        {schedule("monthly", "2025-01-01"), 2024, "", true},
        {schedule("monthly", "2020-01-01", std::nullopt, "2023-12-31"), 2024, "", true},
    };
    for (const auto& c : cases) {
        const auto dates = expected_dates(c.commitment, c.year);
        // A date takes five characters plus a space between dates, so n dates take 6n - 1
        // characters. For "01-05 02-05" that is (11 + 1) / 6 = 2, the number of leading dates to
        // compare.
        const std::size_t listed = c.dates.empty() ? 0 : (c.dates.size() + 1) / 6;
        // The limit of 99 takes in a whole year, as even a weekly schedule has at most 53 dates in
        // it.
        EXPECT_EQ(joined(dates, c.whole_list ? 99 : listed), c.dates)
            << "input: " << c.commitment.cadence << " from "
            << c.commitment.start_date.value_or("(none)") << " due "
            << c.commitment.due_day.value_or(0) << " until "
            << c.commitment.end_date.value_or("(none)") << " in " << c.year;
    }
}

// A bar separates alternatives, and one match in the merchant or the notes is enough. Within an
// alternative the words must appear in order, with anything between them and without regard to
// case.
TEST(RecurringSchedule, PatternsMatchWordsInOrderInTheMerchantOrTheNotes) {
    struct Case {
        const char* pattern;
        const char* name;
        const char* merchant;
        const char* notes;
        bool matches;
    };
    // "LOAN HOME" fails on order, and also shows that the name is ignored once a pattern is given,
    // since the name "Loan" would have matched. A pattern made of blank alternatives matches
    // nothing and does not fall back to the name. The percent sign stands for a run of characters
    // and the underscore for exactly one, so ac_e fits ACME but not ACE. The last case needs full
    // case folding, where ß equals ss.
    const Case cases[] = {
        {"home loan|mortgage", "Loan", "HOME  LOANSERV PAYMENT", "", true},
        {"home loan|mortgage", "Loan", "BANK PAYMENT", "Mortgage for May", true},
        {"home loan|mortgage", "Loan", "LOAN HOME", "", false},
        {"", "City Water", "CITY OF SPRINGFIELD WATER DEPT", "", true},
        {" | ", "Water", "WATER", "", false},
        {"acme%pay", "Salary", "ACME CORP DIRECT PAY", "", true},
        {"ac_e", "Salary", "ACME", "", true},
        {"ac_e", "Salary", "ACE", "", false},
        {"STRASSE", "Rent", "Hauptstraße 5", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recurring_pattern_matches(c.pattern, c.name, c.merchant, c.notes), c.matches)
            << "input: pattern '" << c.pattern << "' against '" << c.merchant << "' / '" << c.notes
            << "'";
    }
}

// A payment may post a few days late, so a date is not reported at once. Due on 2024-03-01, it is
// still quiet on the 3rd and missing on the 4th.
TEST(RecurringMissing, AnOccurrenceIsCheckedOnlyThreeDaysAfterItIsDue) {
    Ledger ledger;
    commit_commitment(ledger, {.start = "2024-03-01", .end = "2024-03-31"});
    EXPECT_EQ(missing_dates(ledger, 2024, "2024-03-03"), "");
    EXPECT_EQ(missing_dates(ledger, 2024, "2024-03-04"), "Mortgage@2024-03-01");
}

// For a due date of 2024-03-15 a bill may be paid from four days before to four days after, the
// 11th to the 19th. Income may come up to 14 days early, from the 1st, with the same four days
// after. The cases sit on both sides of each edge.
TEST(RecurringMissing, ThePaymentWindowIsWiderBeforeIncomeThanBeforeABill) {
    struct Case {
        const char* direction;
        const char* posted;
        bool satisfied;
    };
    const Case cases[] = {
        {"expense", "2024-03-11", true}, {"expense", "2024-03-10", false},
        {"expense", "2024-03-19", true}, {"expense", "2024-03-20", false},
        {"income", "2024-03-01", true},  {"income", "2024-02-29", false},
        {"income", "2024-03-19", true},  {"income", "2024-03-20", false},
    };
    for (const auto& c : cases) {
        // A new ledger for each case keeps an earlier case's payment from satisfying this one.
        Ledger ledger;
        const bool income = std::string(c.direction) == "income";
        commit_commitment(ledger,
                          {.name = "Payment", .direction = c.direction, .end = "2024-03-31"});
        // The sign has to follow the direction, since money in cannot pay a bill. No amount is
        // expected, so the date is all that differs between cases.
        ledger.txn({.posted_date = c.posted,
                    .merchant = "PAYMENT",
                    .amount_cents = income ? 5000 : -5000});
        ledger.commit();
        EXPECT_EQ(missing_dates(ledger, 2024, "2024-06-01").empty(), c.satisfied)
            << "input: " << c.direction << " due 2024-03-15, paid " << c.posted;
    }
}

// A bill has to be within the tolerance on both sides, while income is held to a lower limit
// alone. A payment that fits in date and pattern but not in amount is offered as the candidate for
// review.
TEST(RecurringMissing, TheToleranceDecidesAndTheNearestOutsiderBecomesTheCandidate) {
    struct Case {
        const char* direction;
        std::int64_t expected;
        std::int64_t tolerance;
        std::int64_t paid;
        bool satisfied;
        std::int64_t shortfall;
    };
    // Income of 350000 passes although it is 50000 above the expected sum, and 290000 lies exactly
    // on the lower limit. At 280000 the shortfall is 300000 - 280000 = 20000, measured from the
    // expected amount and not from the limit. Bills pass from 11500 to 12500; outside that range
    // their shortfall stays 0, even when too little was paid.
    const Case cases[] = {
        {"income", 300000, 10000, 350000, true, 0},      {"income", 300000, 10000, 290000, true, 0},
        {"income", 300000, 10000, 280000, false, 20000}, {"expense", 12000, 500, -12499, true, 0},
        {"expense", 12000, 500, -11500, true, 0},        {"expense", 12000, 500, -12600, false, 0},
        {"expense", 12000, 500, -11499, false, 0},
    };
    for (const auto& c : cases) {
        Ledger ledger;
        const std::int64_t id = commit_commitment(ledger, {.name = "Payroll",
                                                           .pattern = "acme",
                                                           .direction = c.direction,
                                                           .end = "2024-03-31",
                                                           .expected = c.expected,
                                                           .tolerance = c.tolerance});
        // Income nine days early; a bill the day before it is due.
        const bool income = std::string(c.direction) == "income";
        // Both dates are inside their windows, so the amount alone decides the outcome.
        const std::int64_t row = ledger.txn({.posted_date = income ? "2024-03-06" : "2024-03-14",
                                             .merchant = "ACME",
                                             .amount_cents = c.paid});
        ledger.commit();
        const auto missing = confirmed_recurring_alerts(ledger.db(), 2024, "2024-06-01");
        const std::string input = std::string("input: ") + c.direction + " expected " +
                                  std::to_string(c.expected) + " paid " + std::to_string(c.paid);
        if (c.satisfied) {
            EXPECT_TRUE(missing.empty()) << input;
            continue;
        }
        // The check has to stop the test here, because front() on an empty list is undefined.
        ASSERT_EQ(missing.size(), 1u) << input;
        const auto& alert = missing.front();
        EXPECT_EQ(alert.commitment_id, id) << input;
        EXPECT_EQ(alert.candidate_transaction_id, row) << input;
        // Candidates are reported as magnitudes, so a bill of -12600 appears as 12600.
        EXPECT_EQ(alert.candidate_amount_cents, c.paid < 0 ? -c.paid : c.paid) << input;
        EXPECT_EQ(alert.shortfall_cents, c.shortfall) << input;
        // The query is the candidate's merchant text and not the commitment's name or pattern, so
        // a search with it leads to the row in question.
        EXPECT_EQ(alert.review_query, "ACME") << input;
        EXPECT_EQ(alert.review_month, "2024-03") << input;
    }
}

// With no transaction stored there is no candidate, so this pins what an alert contains from the
// commitment and its date alone.
TEST(RecurringMissing, AnAlertDescribesTheCommitmentAndItsExpectedDate) {
    Ledger ledger;
    commit_commitment(ledger, {.name = "Water",
                               .pattern = "  City WATER ",
                               .start = "2024-02-10",
                               .end = "2024-02-28",
                               .expected = 4500});
    const auto alerts = confirmed_recurring_alerts(ledger.db(), 2024, "2024-06-01");
    ASSERT_EQ(alerts.size(), 1u);
    const auto json = alerts.front().to_json();
    EXPECT_EQ(json["confirmed"], true);
    EXPECT_EQ(json["month"], "2024-02");
    EXPECT_EQ(json["month_number"], 2);
    EXPECT_EQ(json["month_name"], "February");
    EXPECT_EQ(json["merchant"], "Water");
    // The key is the pattern, trimmed and in lower case, while the merchant shown is the
    // commitment's name.
    EXPECT_EQ(json["merchant_key"], "city water");
    EXPECT_EQ(json["kind"], "expense");
    EXPECT_EQ(json["category"], "Uncategorized");
    EXPECT_EQ(json["typical_amount_cents"], 4500);
    EXPECT_EQ(json["expected_day"], 10);
    // Without a candidate the review month comes from the expected date. The query and candidate
    // date are then empty strings, while the candidate id is null.
    EXPECT_EQ(json["review_month"], "2024-02");
    EXPECT_EQ(json["review_query"], "");
    EXPECT_EQ(json["candidate_date"], "");
    EXPECT_TRUE(json["candidate_transaction_id"].is_null());
    EXPECT_EQ(json["missing_count"], 1);
    EXPECT_EQ(json["expected_count"], 1);
    EXPECT_EQ(json["actual_count"], 0);
}

// A payment is used up by the first commitment it satisfies, so two similar bills cannot both be
// settled by one row.
TEST(RecurringMissing, OneTransactionSatisfiesOnlyTheCommitmentFirstByName) {
    Ledger ledger;
    // The commitments are stored in the reverse of their name order. If insertion order decided,
    // the alert would name "A insurance" and not "b insurance".
    for (const char* name : {"b insurance", "A insurance"}) {
        commit_commitment(
            ledger, {.name = name, .pattern = "insure", .end = "2024-03-31", .expected = 9000});
    }
    ledger.txn({.posted_date = "2024-03-15", .merchant = "INSURE CO", .amount_cents = -9000});
    ledger.commit();
    EXPECT_EQ(missing_dates(ledger, 2024, "2024-06-01"), "b insurance@2024-03-15");
}

// Each failing case differs from the plain row in one property, so a failure points to a single
// filter: status, report exclusion, sign, account or category.
TEST(RecurringMissing, OnlyCountedClearedReportedRowsOfTheRightAccountAndCategoryMatch) {
    struct Case {
        const char* what;
        SeedRow row;
        bool satisfies;
    };
    const Case cases[] = {
        {"a plain row",
         {.posted_date = "2024-03-15", .merchant = "RENT", .amount_cents = -1000},
         true},
        {"pending",
         {.posted_date = "2024-03-15",
          .merchant = "RENT",
          .amount_cents = -1000,
          .status = "pending"},
         false},
        {"excluded",
         {.posted_date = "2024-03-15",
          .merchant = "RENT",
          .amount_cents = -1000,
          .excluded_from_reports = 1},
         false},
        {"money in",
         {.posted_date = "2024-03-15", .merchant = "RENT", .amount_cents = 1000},
         false},
        {"another account",
         {.posted_date = "2024-03-15",
          .merchant = "RENT",
          .amount_cents = -1000,
          .account = "Savings"},
         false},
        {"another category",
         {.posted_date = "2024-03-15",
          .merchant = "RENT",
          .amount_cents = -1000,
          .category = "Income"},
         false},
    };
    for (const auto& c : cases) {
        Ledger ledger;
        const std::int64_t checking = ledger.account("Checking");
        SeedRow row = c.row;
        // Rows that name no account are put in the commitment's own, which leaves the "another
        // account" case as the one that differs there.
        if (!row.account) row.account = "Checking";
        ledger.txn(row);
        ledger.commit();
        commit_commitment(ledger, {.name = "Rent",
                                   .end = "2024-03-31",
                                   .category_id = ledger.category("Groceries"),
                                   .account_id = checking});
        EXPECT_EQ(missing_dates(ledger, 2024, "2024-06-01").empty(), c.satisfies)
            << "input: " << c.what;
    }
}

// An acceptance covers the occurrence as it was reviewed. The terms are compared again at each
// check, so a later change brings the alert back without the review being deleted.
TEST(RecurringMissing, AnAcceptanceHoldsOnlyWhileAmountToleranceAndDirectionStay) {
    Ledger ledger;
    const std::int64_t id = commit_commitment(
        ledger, {.name = "Gym", .end = "2024-03-31", .expected = 5000, .tolerance = 100});
    accept_recurring_occurrence(
        ledger.db(), RecurringIssue{"recurring", id, "2024-03-15", std::nullopt, std::nullopt},
        "Paid in cash");
    ledger.commit();
    EXPECT_EQ(missing_dates(ledger, 2024, "2024-06-01"), "");
    // The monthly count has to agree with the list of alerts, both while the acceptance holds and
    // after it lapses.
    EXPECT_EQ(missing_confirmed_for_month(ledger.db(), "2024-03", "2024-06-01"), 0);

    // The reviewed amount was 5000. At 5500 it no longer matches, although the occurrence itself
    // is unchanged.
    ledger.db().execute("UPDATE recurring_commitments SET expected_amount_cents = 5500");
    ledger.commit();
    EXPECT_EQ(missing_dates(ledger, 2024, "2024-06-01"), "Gym@2024-03-15");
    EXPECT_EQ(missing_confirmed_for_month(ledger.db(), "2024-03", "2024-06-01"), 1);
    // The schedule ends on 2024-03-31, so April expects nothing and must count zero.
    EXPECT_EQ(missing_confirmed_for_month(ledger.db(), "2024-04", "2024-06-01"), 0);
}

// Both schedules have an unpaid occurrence on 2024-03-15, long overdue on the day of the check.
// Were they active, each would raise an alert, so the empty result comes from the status.
TEST(RecurringMissing, PausedAndCancelledCommitmentsAreNotChecked) {
    Ledger ledger;
    commit_commitment(ledger, {.name = "Paused", .end = "2024-03-31", .status = "paused"});
    commit_commitment(ledger, {.name = "Cancelled", .end = "2024-03-31", .status = "cancelled"});
    EXPECT_EQ(missing_dates(ledger, 2024, "2024-06-01"), "");
}
