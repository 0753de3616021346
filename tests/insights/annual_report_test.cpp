/*
 * Checks annual_report on small ledgers whose figures can be added up by hand. Each test pins
 * today's date, seeds rows through LedgerSeed, and compares the report read from that seed's
 * database. The pinned date decides which months are completed, current or future, and closing a
 * month decides whether a completed one enters the averages, so both must be set before the report
 * is built. Ledger amounts are integer cents with outflows negative, while the report shows
 * spending as positive. AnnualReportSources lets a test supply the close states or confirmed
 * payments that otherwise come from the ledger.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "insights/ledger_seed.hpp"
#include "insights/reports.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/reconciliation/month_close.hpp"

namespace quorvanta::testing {
namespace {

using insights::annual_report;
using insights::AnnualReport;
using insights::ReportCell;

// Takes the month as 1 to 12, unlike report.months, which is indexed from 0. An unknown month or
// name throws std::out_of_range, so a missing cell fails the test instead of passing as zero. The
// reference points into the report, which must outlive it.
const ReportCell& cell(const AnnualReport& report, int month, const std::string& name) {
    for (const ReportCell& c : report.months.at(month - 1).categories) {
        if (c.name == name) return c;
    }
    throw std::out_of_range("no cell " + name);
}

// Four March rows count: the two incomes, the grocery outflow and its refund. Income is 300000 +
// 2500 = 302500, spending is 5000 - 1000 = 4000, and the net is the difference, 298500.
TEST(AnnualReport, CountsIncomeSpendingAndRefundsByTheReportingRule) {
    PinnedToday today("2025-06-15");
    LedgerSeed seed;
    seed.add({"2025-03-01", "Employer", 300000, "Income"});
    seed.add({"2025-03-02", "Side gig", 2500});  // income without a category
    const auto grocer = seed.add({"2025-03-03", "Grocer", -5000, "Groceries"});
    seed.add({"2025-03-04", "Grocer", 1000, "Groceries", "refund"});
    // The Transfers category keeps this row out of spending even though its kind is "expense".
    seed.add({"2025-03-05", "Savings", -2000, "Transfers", "expense"});
    // The final true excludes the row, whatever its category and amount.
    seed.add({"2025-03-06", "Card payment", -3000, "Groceries", "auto", true});
    seed.add({"2025-03-07", "Bank", -4000, "Home", "loan"});
    seed.add({"2025-03-08", "Buyer", 5000, "Income", "asset_sale"});
    // The last field names the row this one duplicates, so the same 5000 is not spent twice.
    seed.add({"2025-03-09", "Grocer", -5000, "Groceries", "auto", false, grocer});
    // April has nothing but this refund, so its spending goes below zero instead of stopping
    // there.
    seed.add({"2025-04-02", "Grocer", 1000, "Groceries", "refund"});

    const AnnualReport report = annual_report(seed.db(), 2025);
    const auto& march = report.months[2];
    EXPECT_EQ(march.income, 302500);
    EXPECT_EQ(march.spending, 4000);
    EXPECT_EQ(march.net, 298500);
    EXPECT_EQ(march.transaction_count, 4);
    EXPECT_EQ(march.unclassified_inflows, 1);
    EXPECT_EQ(cell(report, 3, "Groceries").amount, 4000);
    EXPECT_EQ(cell(report, 3, "Groceries").transaction_count, 2);
    EXPECT_EQ(report.months[3].spending, -1000) << "a month of refunds only";
    // Heat keeps the sign: -1000 against the category's largest month, 4000, gives -0.25.
    EXPECT_DOUBLE_EQ(cell(report, 4, "Groceries").heat, -0.25);
    EXPECT_EQ(report.income, 302500);
    EXPECT_EQ(report.spending, 3000);
    EXPECT_EQ(report.transaction_count, 5);
    EXPECT_EQ(report.active_months, 2);
    EXPECT_EQ(report.unclassified_inflow_count, 1);
    EXPECT_EQ(report.max_month_spending, 4000);
    EXPECT_EQ(report.categories, std::vector<std::string>({"Groceries"}))
        << "transfers, loans and excluded rows allocate nothing";
    ASSERT_TRUE(report.savings_rate.has_value());
    // The rate is net over income for the year: 302500 - 3000 = 299500 kept.
    EXPECT_DOUBLE_EQ(*report.savings_rate, 299500.0 / 302500.0);
}

// Splits replace the transaction's own category only when there are at least two and they add up
// to its amount. Otherwise the whole 10000 stays under Home: -6000 and -3000 leave 1000
// unexplained, so neither Groceries nor Health gets a cell.
TEST(AnnualReport, ValidSplitsAllocateEachPartAndOthersCountWhole) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::int64_t>> splits;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> cells;  // amount, count
    };
    const std::vector<Case> cases = {
        {"two splits adding up",
         {{"Groceries", -6000}, {"Health", -4000}},
         {{"Groceries", {6000, 1}}, {"Health", {4000, 1}}}},
        {"two splits in one category",
         {{"Health", -3000}, {"Health", -7000}},
         {{"Health", {10000, 1}}}},
        {"one split", {{"Groceries", -10000}}, {{"Home", {10000, 1}}}},
        {"splits short of the amount",
         {{"Groceries", -6000}, {"Health", -3000}},
         {{"Home", {10000, 1}}}},
        {"no splits", {}, {{"Home", {10000, 1}}}},
    };
    for (const Case& c : cases) {
        // Date and ledger are made anew for each case, so no row or split carries over to the
        // next.
        PinnedToday today("2025-06-15");
        LedgerSeed seed;
        const auto id = seed.add({"2025-02-10", "Warehouse", -10000, "Home"});
        for (const auto& [category, cents] : c.splits) seed.split(id, category, cents);
        const AnnualReport report = annual_report(seed.db(), 2025);
        // Comparing the whole map also catches cells that should not be there, such as Home beside
        // a valid split.
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> seen;
        for (const ReportCell& x : report.months[1].categories) {
            seen[x.name] = {x.amount, x.transaction_count};
        }
        EXPECT_EQ(seen, c.cells) << "input: " << c.label;
        EXPECT_EQ(report.months[1].spending, 10000) << "input: " << c.label;
        // The month counts the transaction once even when two cells each count it, so cell counts
        // may add up to more than the month's count.
        EXPECT_EQ(report.months[1].transaction_count, 1) << "input: " << c.label;
    }
}

// Utilities leads through its display_order although it sorts last by name. The others follow
// alphabetically, and the row seeded without a category appears as Uncategorized.
TEST(AnnualReport, MatrixFollowsTheOwnersOrderThenOtherNamesAlphabetically) {
    PinnedToday today("2025-06-15");
    LedgerSeed seed;
    seed.db().execute("UPDATE categories SET display_order = 1 WHERE name = 'Utilities'");
    // An inactive category still gets its place when the year has spending in it; otherwise the
    // matrix would not add up to the total.
    seed.db().execute("UPDATE categories SET active = 0 WHERE name = 'Clothes'");
    seed.add({"2025-01-03", "Shop", -100, "Groceries"});
    seed.add({"2025-01-04", "Shop", -100, "Clothes"});
    seed.add({"2025-01-05", "Power", -100, "Utilities"});
    seed.add({"2025-01-06", "Shop", -100});
    const AnnualReport report = annual_report(seed.db(), 2025);
    EXPECT_EQ(report.categories,
              std::vector<std::string>({"Utilities", "Clothes", "Groceries", "Uncategorized"}));
    for (const auto& month : report.months) {
        // Months without activity carry a cell for every category too, so columns line up across
        // the year.
        ASSERT_EQ(month.categories.size(), report.categories.size()) << "month: " << month.key;
    }
}

// With no spending to name the categories, the matrix falls back to the active ones in the owner's
// order, which is why the inactive Vacation is absent.
TEST(AnnualReport, YearWithoutTransactionsShowsActiveCategoriesAtZero) {
    PinnedToday today("2025-06-15");
    LedgerSeed seed;
    seed.db().execute("UPDATE categories SET active = 0 WHERE name = 'Vacation'");
    const AnnualReport report = annual_report(seed.db(), 2024);
    EXPECT_EQ(report.categories, ledger::ordered_category_names(seed.db(), false));
    EXPECT_EQ(std::count(report.categories.begin(), report.categories.end(), "Vacation"), 0);
    ASSERT_EQ(report.months.size(), 12U);
    for (const auto& month : report.months) {
        EXPECT_EQ(month.transaction_count, 0) << "month: " << month.key;
        // All of 2024 lies before the pinned date, so its months are completed even though nothing
        // happened in them.
        EXPECT_TRUE(month.is_completed) << "month: " << month.key;
        for (const auto& c : month.categories) EXPECT_EQ(c.amount, 0) << c.name;
    }
    EXPECT_TRUE(report.ranked_categories.empty());
    // Without income or months to average over there is no divisor, so these figures are absent
    // rather than zero.
    EXPECT_FALSE(report.savings_rate.has_value());
    EXPECT_FALSE(report.monthly_spending_average.has_value());
    EXPECT_EQ(report.reconciliation_months.size(), 0U);
    const nlohmann::json json = report.to_json();
    // An absent average is written as null, which a reader can tell apart from a real average of
    // 0.
    EXPECT_TRUE(json["monthly_income_average"].is_null());
    EXPECT_TRUE(json["category_averages"]["Groceries"].is_null());
}

TEST(AnnualReport, MonthSumsStayExactWhileTheyPassSixtyFourBitsOnTheWay) {
    PinnedToday today("2025-06-15");
    LedgerSeed seed;
    constexpr std::int64_t MAX = 9223372036854775807;
    // Outflows and refunds add up on the way past the 64-bit range and back into it.
    seed.add({"2025-03-01", "Builder", -MAX, "Home"});
    // The outflows alone total MAX + 100, which a signed 64-bit sum cannot hold; the refund of 100
    // brings the result back to exactly MAX.
    seed.add({"2025-03-02", "Shop", -100, "Home"});
    seed.add({"2025-03-03", "Shop", 100, "Home", "refund"});
    const AnnualReport report = annual_report(seed.db(), 2025);
    EXPECT_EQ(report.months[2].spending, MAX);
    EXPECT_EQ(cell(report, 3, "Home").amount, MAX);
    EXPECT_EQ(report.spending, MAX);
}

TEST(AnnualReport, HeatIsTheShareOfTheCategorysLargestMonthToThreeDecimals) {
    PinnedToday today("2025-06-15");
    LedgerSeed seed;
    // Largest month 2000: 667/2000 = 0.3335 and 1/2000 = 0.0005 round to the even neighbour.
    seed.add({"2025-01-05", "Shop", -2000, "Home"});
    seed.add({"2025-02-05", "Shop", -667, "Home"});
    seed.add({"2025-03-05", "Shop", -1, "Home"});
    seed.add({"2025-04-05", "Shop", -3, "Home"});
    seed.add({"2025-05-05", "Shop", -1000, "Home"});
    const AnnualReport report = annual_report(seed.db(), 2025);
    // March separates rounding to even from rounding up: 0.0005 becomes 0.0, not 0.001. April's
    // 3/2000 = 0.0015 goes to 0.002, and June, without any row, has heat 0.0.
    const std::vector<double> expected = {1.0, 0.334, 0.0, 0.002, 0.5, 0.0};
    for (int month = 1; month <= 6; ++month) {
        EXPECT_DOUBLE_EQ(cell(report, month, "Home").heat, expected[month - 1])
            << "month: " << month;
    }
}

// Auto, Home and Health each total 1400. Auto and Home first appear in January and Health in
// February, so Health comes after Home although its name sorts earlier. Within January Auto
// precedes Home even though Home's row has the earlier date, so appearance is judged by month and
// not by day.
TEST(AnnualReport, RankingByTotalKeepsFirstAppearanceOnTies) {
    PinnedToday today("2025-06-15");
    LedgerSeed seed;
    seed.add({"2025-01-05", "Shop", -300, "Groceries"});
    seed.add({"2025-01-06", "Shop", -700, "Home"});
    seed.add({"2025-01-07", "Shop", -700, "Auto"});
    seed.add({"2025-02-05", "Shop", -1400, "Health"});
    seed.add({"2025-03-05", "Shop", -700, "Auto"});
    seed.add({"2025-03-06", "Shop", -700, "Home"});
    const AnnualReport report = annual_report(seed.db(), 2025);
    std::vector<std::string> names;
    for (const auto& r : report.ranked_categories) names.push_back(r.name);
    EXPECT_EQ(names, std::vector<std::string>({"Auto", "Home", "Health", "Groceries"}));
    const auto& auto_rank = report.ranked_categories[0];
    EXPECT_EQ(auto_rank.rank, 1);
    EXPECT_EQ(auto_rank.total, 1400);
    EXPECT_EQ(auto_rank.transaction_count, 2);
    // Auto spent 700 in both January and March, and the first of the two is kept as its high
    // month.
    EXPECT_EQ(auto_rank.high_month, "Jan") << "earliest month on a tie";
    EXPECT_EQ(auto_rank.high_value, 700);
    // The divisor is the year's spending: 300 + 3 * 1400 = 4500.
    EXPECT_DOUBLE_EQ(auto_rank.share, 1400.0 / 4500.0);
    EXPECT_EQ(report.ranked_categories[3].rank, 4);
    EXPECT_EQ(report.category_totals.at("Groceries"), 300);
}

/// Activity in January to March, the current month June and the future month August.
void seed_months_of_2025(LedgerSeed& seed) {
    seed.add({"2025-01-10", "Employer", 2000, "Income"});
    seed.add({"2025-01-11", "Shop", -1000, "Groceries"});
    // The odd cent makes January and February income add up to 5001, so their average falls on a
    // half. The odd grocery amount below does the same for spending.
    seed.add({"2025-02-10", "Employer", 3001, "Income"});
    seed.add({"2025-02-11", "Shop", -1001, "Groceries"});
    seed.add({"2025-02-12", "Shop", -50, "Home"});
    seed.add({"2025-03-10", "Shop", -9999, "Groceries"});
    seed.add({"2025-06-02", "Shop", -7777, "Groceries"});
    seed.add({"2025-08-02", "Shop", -8888, "Groceries"});
}

// Closing a month is not enough to bring it into the averages: it must also be completed and have
// activity. The other counts don't depend on closing, so they are the same in every case.
TEST(AnnualReport, OnlyClosedCompletedMonthsWithActivityEnterAverages) {
    struct Case {
        const char* closed;
        std::int64_t average_months;
    };
    const std::vector<Case> cases = {
        {"2025-03", 1},  // completed, with activity
        {"2025-04", 0},  // completed, without activity
        {"2025-06", 0},  // the current month
        {"2025-08", 0},  // a future month
    };
    for (const Case& c : cases) {
        PinnedToday today("2025-06-15");
        LedgerSeed seed;
        seed_months_of_2025(seed);
        seed.close(c.closed);
        const AnnualReport report = annual_report(seed.db(), 2025);
        EXPECT_EQ(report.average_months, c.average_months) << "input: " << c.closed;
        // With no month to average over, the average has no value, rather than a misleading zero.
        EXPECT_EQ(report.monthly_spending_average.has_value(), c.average_months > 0)
            << "input: " << c.closed;
        // January to March are completed; June and August add to the active months but not to
        // these.
        EXPECT_EQ(report.calendar_completed_active_months, 3) << "input: " << c.closed;
        EXPECT_EQ(report.active_months, 5) << "input: " << c.closed;
        // The yearly total takes in the current and future months too: 12050 for January to March,
        // plus 7777 and 8888.
        EXPECT_EQ(report.spending, 28715) << "input: " << c.closed;
    }
}

// Each average is rounded from its own exact sum. The net is (5001 - 2051) / 2 = 1475, whereas
// subtracting the rounded averages, 2500 - 1026, would give 1474.
TEST(AnnualReport, AveragesRoundHalvesToEvenOverTheClosedMonths) {
    PinnedToday today("2025-06-15");
    LedgerSeed seed;
    seed_months_of_2025(seed);
    seed.close("2025-01");
    seed.close("2025-02");
    AnnualReport report = annual_report(seed.db(), 2025);
    EXPECT_EQ(report.average_months, 2);
    EXPECT_EQ(report.monthly_income_average, std::optional<std::int64_t>(2500));    // 2500.5
    EXPECT_EQ(report.monthly_spending_average, std::optional<std::int64_t>(1026));  // 1025.5
    EXPECT_EQ(report.monthly_net_average, std::optional<std::int64_t>(1475));
    // January has two transactions and February three, so the average is 5 / 2.
    EXPECT_EQ(report.monthly_transaction_average, std::optional<double>(2.5));
    // Groceries come to 2001 / 2 = 1000.5, which rounds to the even 1000.
    EXPECT_EQ(report.category_averages.at("Groceries"), std::optional<std::int64_t>(1000));
    // Home had 50 in February only, yet it is divided by both closed months.
    EXPECT_EQ(report.category_averages.at("Home"), std::optional<std::int64_t>(25));
    EXPECT_EQ(report.ranked_categories[0].name, "Groceries");
    EXPECT_EQ(report.ranked_categories[0].average, std::optional<std::int64_t>(1000));

    // The list holds the completed months with activity, closed or not: March is there although it
    // is still open.
    ASSERT_EQ(report.reconciliation_months.size(), 3U);
    EXPECT_EQ(report.reconciliation_months[0].name, "Jan 2025");
    EXPECT_EQ(report.reconciliation_months[0].number, 1);
    EXPECT_TRUE(report.reconciliation_months[0].status.closed);
    EXPECT_EQ(report.reconciliation_months[0].status.note, "Reviewed and closed in Quorvanta");
    EXPECT_FALSE(report.reconciliation_months[2].status.closed);
    EXPECT_TRUE(report.months[0].is_reconciled);
    EXPECT_FALSE(report.months[2].is_reconciled);
    EXPECT_TRUE(report.months[5].is_current);
    EXPECT_TRUE(report.months[7].is_future);

    // Closing March changes the ledger but not the report already built, so the report has to be
    // read again. March adds 9999 of spending and one transaction, giving 12050 / 3 and 6 / 3.
    seed.close("2025-03");
    report = annual_report(seed.db(), 2025);
    EXPECT_EQ(report.average_months, 3);
    EXPECT_EQ(report.monthly_spending_average, std::optional<std::int64_t>(4017));  // 12050 / 3
    EXPECT_EQ(report.monthly_transaction_average, std::optional<double>(2.0));
}

// The three closed months have 2, 3 and 2 transactions, and 7 / 3 = 2.333 is cut to one decimal.
// Today is pinned in the following year, so 2025 is entirely in the past.
TEST(AnnualReport, TransactionAverageKeepsOneDecimal) {
    PinnedToday today("2026-01-15");
    LedgerSeed seed;
    for (const char* date : {"2025-01-05", "2025-01-06", "2025-02-05", "2025-02-06", "2025-02-07",
                             "2025-03-05", "2025-03-06"}) {
        seed.add({date, "Shop", -100, "Home"});
    }
    for (const char* month : {"2025-01", "2025-02", "2025-03"}) seed.close(month);
    const AnnualReport report = annual_report(seed.db(), 2025);
    EXPECT_FALSE(report.is_current_year);
    EXPECT_EQ(report.monthly_transaction_average, std::optional<double>(2.3));  // 7 / 3
}

TEST(AnnualReport, MonthCloseRulesAreAskedOncePerCompletedMonthWithActivity) {
    PinnedToday today("2025-06-15");
    LedgerSeed seed;
    seed_months_of_2025(seed);
    std::vector<std::string> asked;
    insights::AnnualReportSources sources;
    sources.month_status = [&](Db&, const std::string& month) {
        asked.push_back(month);
        insights::MonthStatus status;
        status.month = month;
        // The comparison binds tighter than the assignments, so both flags receive whether the
        // month is February.
        status.closed = status.stored_closed = month == "2025-02";
        status.issues = {{"active_transactions", 3}, {"uncategorized_transactions", 2}};
        status.issue_count = month == "2025-02" ? 0 : 2;
        return status;
    };
    const AnnualReport report = annual_report(seed.db(), 2025, sources);
    EXPECT_EQ(asked, std::vector<std::string>({"2025-01", "2025-02", "2025-03"}));
    // The report's figure agrees with issue_count, which is 2, and not with the sum of the listed
    // counters, 3 + 2 = 5.
    EXPECT_EQ(report.months[0].reconciliation_issue_count, 2);
    EXPECT_TRUE(report.months[1].is_reconciled);
    EXPECT_EQ(report.average_months, 1);
    // The list of name and count pairs becomes a JSON object, so each counter is looked up by
    // name.
    const nlohmann::json entry = report.to_json()["reconciliation_months"][0];
    EXPECT_EQ(entry["issues"]["uncategorized_transactions"], 2);
    EXPECT_EQ(entry["name"], "Jan 2025");
}

/// A streaming service seen in January to April and missing in May.
void seed_missing_may_subscription(LedgerSeed& seed) {
    for (const char* date : {"2025-01-15", "2025-02-15", "2025-03-15", "2025-04-15"}) {
        seed.add({date, "Streamflix", -1599, "Entertainment"});
    }
    // The June charge leaves May as the single gap between January and June.
    seed.add({"2025-06-15", "Streamflix", -1599, "Entertainment"});
}

// The ledger rows alone give an inferred alert for May, and the supplied source gives a confirmed
// one for the same merchant and month. The confirmed alert must take the inferred one's place, or
// one missed payment would be counted twice.
TEST(AnnualReport, InferredAlertOfAConfirmedPaymentIsListedOnce) {
    PinnedToday today("2025-06-30");
    LedgerSeed seed;
    seed_missing_may_subscription(seed);
    insights::RecurringAlert confirmed;
    confirmed.month = "2025-05";
    confirmed.month_number = 5;
    confirmed.month_name = "May";
    confirmed.merchant = "Streamflix plan";
    // The key fits the seeded merchant "Streamflix" although the alert's display name is
    // different.
    confirmed.merchant_key = "streamflix";
    confirmed.kind = "expense";
    confirmed.category = "Entertainment";
    confirmed.missing_count = 1;
    confirmed.expected_count = 1;
    insights::ConfirmedAlertDetails details;
    details.commitment_id = 7;
    details.expected_date = "2025-05-15";
    details.review_month = "2025-05";
    confirmed.confirmed = details;
    insights::AnnualReportSources sources;
    // The source is called with the report's year and the pinned date, so what it returns can
    // depend on how far the year has got.
    sources.confirmed_alerts = [&](Db&, int year, const std::string& as_of) {
        EXPECT_EQ(year, 2025);
        EXPECT_EQ(as_of, "2025-06-30");
        return std::vector<insights::RecurringAlert>{confirmed};
    };

    // This ledger has no commitment, so the alert found without a source is purely inferred and
    // has no confirmed details.
    const AnnualReport alone = annual_report(seed.db(), 2025);
    ASSERT_EQ(alone.missing_recurring.size(), 1U);
    EXPECT_FALSE(alone.missing_recurring[0].confirmed.has_value());
    // The same alert shows up in the yearly list, in the cell of its category and in May's expense
    // list, but not among missing income.
    EXPECT_EQ(cell(alone, 5, "Entertainment").missing_recurring.size(), 1U);
    EXPECT_EQ(alone.months[4].missing_recurring_expenses.size(), 1U);
    EXPECT_TRUE(alone.months[4].missing_recurring_income.empty());

    const AnnualReport both = annual_report(seed.db(), 2025, sources);
    ASSERT_EQ(both.missing_recurring.size(), 1U);
    // The display name shows which of the two alerts was kept.
    EXPECT_EQ(both.missing_recurring[0].merchant, "Streamflix plan");
    EXPECT_EQ(both.missing_recurring_count, 1);
    const nlohmann::json json = both.to_json()["months"][4]["missing_recurring"][0];
    // In JSON the optional details turn into a true flag with their fields beside it, and a
    // candidate transaction that was not set is written as null.
    EXPECT_EQ(json["confirmed"], true);
    EXPECT_EQ(json["commitment_id"], 7);
    EXPECT_TRUE(json["candidate_transaction_id"].is_null());
}

// The default sources find the commitment stored in the ledger, so the May gap is reported as
// confirmed under the commitment's name. Its expected date keeps the day of the start date: the
// 15th.
TEST(AnnualReport, WithoutSourcesTheLedgersOwnCloseRulesAndCommitmentsAreAsked) {
    PinnedToday today("2025-06-30");
    LedgerSeed seed;
    seed_missing_may_subscription(seed);
    // This row has no category, which gives February its one issue while January has none.
    seed.add({"2025-02-20", "Unknown shop", -500});
    seed.db().execute(R"sql(
        INSERT INTO recurring_commitments (name, merchant_pattern, start_date,
                                           expected_amount_cents)
        VALUES ('Streamflix plan', 'streamflix', '2025-01-15', 1599))sql");
    seed.close("2025-01");
    seed.close("2025-02");
    seed.commit();

    const AnnualReport report = annual_report(seed.db(), 2025);
    ASSERT_EQ(report.missing_recurring.size(), 1U);
    ASSERT_TRUE(report.missing_recurring[0].confirmed.has_value());
    EXPECT_EQ(report.missing_recurring[0].merchant, "Streamflix plan");
    EXPECT_EQ(report.missing_recurring[0].confirmed->expected_date, "2025-05-15");
    EXPECT_EQ(report.months[0].reconciliation_issue_count, 0);
    EXPECT_TRUE(report.months[0].is_reconciled);
    EXPECT_EQ(report.months[1].reconciliation_issue_count, 1);
    // Counters are kept in a fixed order, so this check depends on the uncategorized one being
    // second.
    EXPECT_EQ(report.reconciliation_months[1].status.issues[1],
              (std::pair<std::string, std::int64_t>{"uncategorized_transactions", 1}));
}

// By default the close states for the year must equal those given by month_reconciliation_status
// for one month at a time. The ledger mixes closed and open months, uncategorized rows, transfers,
// splits and missing payments, so a rule applied differently in either path would show up as a
// difference.
TEST(AnnualReport, CloseStatesCountedForTheWholeYearMatchThemAskedMonthByMonth) {
    PinnedToday today("2025-11-20");
    LedgerSeed seed;
    seed_missing_may_subscription(seed);
    for (int month = 1; month <= 11; ++month) {
        // Adding 10 gives days 11 to 21, which need no zero padding, unlike the month in the key.
        const std::string day = std::to_string(10 + month);
        const std::string key =
            std::string(month < 10 ? "2025-0" : "2025-") + std::to_string(month);
        seed.add({key + "-01", "Employer", 400000, "Income"});
        seed.add({key + "-" + day, "Grocer", -5000 - month, "Groceries"});
        // April and August get an uncategorized row, May and October a transfer, and March, June
        // and September are closed once their rows are in.
        if (month % 4 == 0) seed.add({key + "-28", "Unknown shop", -700});
        if (month % 5 == 0) seed.add({key + "-20", "Savings", -20000, "Transfers"});
        if (month % 3 == 0) seed.close(key);
    }
    // The parts add up to the full 9000, so this split is a valid one; July is not among the
    // closed months.
    const auto split = seed.add({"2025-07-09", "Warehouse", -9000, "Groceries"});
    seed.split(split, "Home", -4000);
    seed.split(split, "Groceries", -5000);
    // A row on the last day of the previous year would show up if either path read past the start
    // of 2025.
    seed.add({"2024-12-31", "Employer", 400000, "Income"});
    // Streamflix has payments in the ledger with a gap in May, while Gym has no matching row at
    // all.
    seed.db().execute(R"sql(
        INSERT INTO recurring_commitments (name, merchant_pattern, start_date,
                                           expected_amount_cents)
        VALUES ('Streamflix plan', 'streamflix', '2025-01-15', 1599),
               ('Gym', 'gym', '2025-03-02', 4000))sql");
    seed.close("2025-01");
    seed.commit();

    insights::AnnualReportSources one_by_one;
    one_by_one.month_status = [](Db& db, const std::string& month) {
        return ledger::month_reconciliation_status(db, month);
    };
    const nlohmann::json together = annual_report(seed.db(), 2025).to_json();
    // Comparing the JSON covers the whole report it writes, not just the close states.
    EXPECT_EQ(together, annual_report(seed.db(), 2025, one_by_one).to_json());
    // November is the current month on the pinned date, so only January to October are listed.
    EXPECT_EQ(together["reconciliation_months"].size(), 10U);
    // Two empty reports would be equal as well, so these checks make sure that averages and
    // missing payments were really compared.
    EXPECT_GT(together["average_months"], 0);
    EXPECT_GT(together["missing_recurring_count"], 0);
}

}  // namespace
}  // namespace quorvanta::testing
