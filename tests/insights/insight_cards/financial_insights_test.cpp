/*
 * Checks the wording, thresholds and order of the insight cards, along with the rounding helpers
 * and the category, income and grocery diagnostics behind them. Tests of ledger behaviour pin the
 * date, seed rows, close months and commit, and then pass the annual report and the emergency-fund
 * summary to build_financial_insights. Tests of thresholds skip the ledger: closed_report and
 * runway make those two inputs by hand, and an empty seeded profile only supplies the database.
 * Cards are then looked up by area, and a missing card is itself a result that some tests expect.
 */
#include "insights/insight_cards/financial_insights.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "insights/insight_cards/insight_text.hpp"
#include "insights/ledger_seed.hpp"
#include "insights/reports.hpp"

using namespace quorvanta;
using namespace quorvanta::insights;
using quorvanta::testing::LedgerSeed;
using quorvanta::testing::PinnedToday;
using quorvanta::testing::Txn;
using ::testing::HasSubstr;

namespace {

const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A report of closed months whose spending cells are given per category, January first.
AnnualReport closed_report(
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& categories) {
    // The longest list decides how many months are closed: four amounts close January to April,
    // and an empty argument closes none. The report has twelve months in either case, and the
    // remaining ones stay open without cells.
    AnnualReport report;
    report.year = 2024;
    std::size_t months = 0;
    for (const auto& [name, amounts] : categories) {
        report.categories.push_back(name);
        months = std::max(months, amounts.size());
    }
    for (std::size_t m = 0; m < 12; ++m) {
        ReportMonth month;
        month.number = static_cast<int>(m + 1);
        // The index is zero-based, so the padding ends after index 8: September is "2024-09" and
        // October "2024-10".
        month.key = "2024-" + std::string(m < 9 ? "0" : "") + std::to_string(m + 1);
        month.name = MONTH_NAMES[m];
        if (m < months) {
            month.is_reconciled = true;
            for (const auto& [name, amounts] : categories) {
                // A category with a shorter list gets zero cells for the rest, so each closed
                // month holds the same categories in the same order.
                const std::int64_t amount = m < amounts.size() ? amounts[m] : 0;
                ReportCell cell;
                cell.name = name;
                cell.amount = amount;
                // One transaction for each positive amount makes the average transaction equal to
                // the month's amount, which the texts about averages rely on.
                cell.transaction_count = amount > 0 ? 1 : 0;
                month.categories.push_back(std::move(cell));
                // The month's totals are built from the same amounts as its cells, so spending,
                // net and transaction count agree with them.
                month.spending += amount;
                month.transaction_count += amount > 0 ? 1 : 0;
            }
            // Each closed month gets the same income of $10,000.00, so differences between months
            // come from spending alone.
            month.income = 1000000;
            month.net = month.income - month.spending;
        }
        report.months.push_back(std::move(month));
    }
    return report;
}

ledger::EmergencyFundSummary runway(std::int64_t unreserved, std::int64_t monthly) {
    ledger::EmergencyFundSummary summary;
    summary.unreserved_cents = unreserved;
    summary.monthly_essential_cents = monthly;
    // Skipped when there are no monthly essentials, which avoids a division by zero and leaves the
    // field at its default. The cast comes before the division, so 50000 / 100000 gives 0.5 and
    // not 0.
    if (monthly > 0) summary.runway_months = static_cast<double>(unreserved) / monthly;
    return summary;
}

// Returns the first card of the area in display order, or nullptr when there is none. The pointer
// refers into insights.items, so the insights object must outlive it.
const InsightCard* card_in(const FinancialInsights& insights, const std::string& area) {
    for (const auto& card : insights.items) {
        if (card.area == area) return &card;
    }
    return nullptr;
}

}  // namespace

TEST(InsightText, MoneyPercentAndMillicentFormsRoundAsTheCardsWriteThem) {
    EXPECT_EQ(_money(-123456), "-$1,234.56");
    EXPECT_EQ(_money(0), "$0.00");
    // A missing share is a dash, which keeps it apart from a real 0.0%.
    EXPECT_EQ(_percent(std::nullopt), "—");
    EXPECT_EQ(_percent(0.125), "12.5%");
    // -0.04% rounds to zero at one decimal, and the minus sign must go with it.
    EXPECT_EQ(_percent(-0.0004), "0.0%");
    EXPECT_EQ(_millicents(1234500), "$12.34") << "half a cent goes to the even cent";
    // 1235.5 cents goes up to 1236, while 1234.5 above goes down to 1234. Together they rule out
    // rounding halves always up or always down.
    EXPECT_EQ(_millicents(1235500), "$12.36");
    // 0.25 has an exact binary form, so this is a true tie and goes to the even digit 2.
    EXPECT_EQ(fixed_decimals(0.25, 1), "0.2");
    // The values are passed unsorted on purpose: the helper has to order them itself.
    EXPECT_EQ(rounded_median({5, 1, 2, 4}), 3) << "the mean of 2 and 4";
    EXPECT_EQ(rounded_median({1, 2}), 2) << "1.5 goes to the even neighbour";
}

TEST(InsightCards, AYearOfOpenMonthsAsksForAClosedMonthAndDrawsNoTrends) {
    // Declared before the seed, so the date is already fixed when the profile is created and stays
    // fixed until the profile is gone.
    PinnedToday pinned("2024-06-15");
    LedgerSeed seed;
    seed.add(Txn("2024-03-05", "Employer", 300000, "Income"));
    seed.add(Txn("2024-03-06", "Market", -12000, "Groceries"));
    // No month is closed before this commit, so the income and spending in March exist but support
    // no trend.
    seed.commit();
    const AnnualReport report = annual_report(seed.db(), 2024);
    const FinancialInsights insights =
        build_financial_insights(seed.db(), report, ledger::emergency_fund_summary(seed.db()));
    ASSERT_FALSE(insights.items.empty());
    EXPECT_EQ(insights.items[0].title, "Close a ledger month before trusting trends");
    EXPECT_EQ(insights.items[0].metric, "0 months");
    // The emergency card rests on the fund summary and not on closed months, so it appears even
    // here.
    EXPECT_NE(card_in(insights, "Emergency resilience"), nullptr);
    for (const char* area :
         {"Cash-flow margin", "Income baseline", "Income resilience", "Income predictability",
          "Category variance", "Essential-spending variance", "Spending stability"}) {
        EXPECT_EQ(card_in(insights, area), nullptr) << area;
    }
    EXPECT_EQ(insights.reconciled_months, 0);
    // Income from an open month is not used for the profile either, although Employer has a
    // deposit in March.
    EXPECT_TRUE(insights.income_profile.sources.empty());
}

TEST(InsightCards, OneClosedMonthAndOneUncategorizedRowAskForCleanupInTheSingular) {
    PinnedToday pinned("2024-06-15");
    LedgerSeed seed;
    seed.add(Txn("2024-03-05", "Employer", 300000, "Income"));
    seed.add(Txn("2024-03-06", "Market", -12000, "Groceries"));
    // Closed after March's own rows, because a later write in March would reopen it. The June row
    // below belongs to another month and leaves March closed.
    seed.close("2024-03");
    seed.add(Txn("2024-06-02", "Unknown shop", -1250));
    seed.commit();
    const AnnualReport report = annual_report(seed.db(), 2024);
    const FinancialInsights insights =
        build_financial_insights(seed.db(), report, ledger::emergency_fund_summary(seed.db()));
    const InsightCard* card = card_in(insights, "Analysis confidence");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->title, "Finish the data cleanup first");
    EXPECT_EQ(card->metric, "1 months");
    EXPECT_EQ(card->detail,
              "1 uncategorized expense row ($12.50). Clean data makes every later comparison "
              "more reliable.");
    EXPECT_EQ(card->equation, "analysis basis = 1 closed ledger month");
    const InsightCard* margin = card_in(insights, "Cash-flow margin");
    ASSERT_NE(margin, nullptr);
    EXPECT_EQ(margin->title, "Every closed month kept a positive margin");
    // (300000 - 12000) / 300000 = 96.0%. The uncategorized June expense is outside the closed
    // month; counting it would give about 95.6%.
    EXPECT_EQ(margin->metric, "96.0%");
}

TEST(InsightCards, TheRunwayChoosesTheEmergencyCard) {
    struct Case {
        std::int64_t unreserved, monthly;
        int order;
        const char* state;
        const char* title;
        const char* metric;
    };
    // The rows sit on both sides of each limit. Exactly one month already leaves "attention".
    // 599999 / 100000 is shown as 6.0 but stays "opportunity", so the choice is made on the
    // unrounded runway.
    const Case cases[] = {
        {0, 0, 10, "setup", "Define the emergency-capital basis", "Not ready"},
        {50000, 100000, 5, "attention", "Unreserved liquidity is below one month", "0.5 mo"},
        {100000, 100000, 20, "opportunity", "Build the liquid buffer toward your target", "1.0 mo"},
        {599999, 100000, 20, "opportunity", "Build the liquid buffer toward your target", "6.0 mo"},
        {600000, 100000, 90, "steady", "Liquid runway clears the planning reference", "6.0 mo"},
    };
    LedgerSeed seed;
    // No closed months and an empty ledger, so the summary passed in is the only input that
    // changes between cases.
    const AnnualReport report = closed_report({});
    for (const auto& c : cases) {
        const FinancialInsights insights =
            build_financial_insights(seed.db(), report, runway(c.unreserved, c.monthly));
        const InsightCard* card = card_in(insights, "Emergency resilience");
        ASSERT_NE(card, nullptr) << c.unreserved;
        EXPECT_EQ(card->order, c.order) << c.unreserved;
        EXPECT_EQ(card->state, c.state) << c.unreserved;
        EXPECT_EQ(card->title, c.title) << c.unreserved;
        EXPECT_EQ(card->metric, c.metric) << c.unreserved;
    }
    const FinancialInsights low =
        build_financial_insights(seed.db(), report, runway(50000, 100000));
    EXPECT_THAT(card_in(low, "Emergency resilience")->detail,
                HasSubstr("would require another $5,500.00."));
    EXPECT_EQ(card_in(low, "Emergency resilience")->equation,
              "$500.00 ÷ $1,000.00/mo = 0.5 months");
    // Six months of 100000 less the 50000 at hand leaves 550000, the same $5,500.00 that the
    // card's text names.
    EXPECT_EQ(low.six_month_gap_cents, 550000);
}

TEST(CategoryDiagnostics, AMaterialOutlierNeedsARealTypicalMonthAndALargeRelativeRise) {
    struct Case {
        std::vector<std::int64_t> months;
        bool outlier;
    };
    // Where three or more months are given, the median equals the repeated lower amount, so the
    // rise is the last amount less that one. For 30000 the limit is 15000: 44999 misses it by a
    // cent and 45000 meets it.
    const Case cases[] = {
        {{999, 999, 999, 90000}, false},        // typical month below $10
        {{20000, 20000, 20000, 29999}, false},  // $99.99 above
        {{20000, 20000, 20000, 30000}, true},   // $100 above and 1.5 times
        {{30000, 30000, 30000, 44999}, false},  // needs half the typical month above
        {{30000, 30000, 30000, 45000}, true},
        {{20000, 20000, 30000}, true},
        {{20000, 30000}, false},  // fewer than three closed months
    };
    LedgerSeed seed;
    for (const auto& c : cases) {
        const AnnualReport report = closed_report({{"Hobbies", c.months}});
        // Holds pointers into report.months, so the report has to stay alive and unchanged while
        // the diagnostics run.
        std::vector<const ReportMonth*> closed;
        for (const auto& m : report.months) {
            if (m.is_reconciled) closed.push_back(&m);
        }
        const auto diagnostics = _category_spending_diagnostics(seed.db(), report, closed, {});
        // A category gets its entry whether or not it is an outlier; only the flag differs.
        // Stopping here also keeps at() below from throwing.
        ASSERT_EQ(diagnostics.count("Hobbies"), 1u);
        EXPECT_EQ(diagnostics.at("Hobbies").material_outlier, c.outlier)
            << "peak " << c.months.back();
    }
}

TEST(InsightCards, OnlyTheThreeLargestOutliersAreShownEqualDifferencesEarlierPeakFirst) {
    LedgerSeed seed;
    // The rises are 30000, 20000, 20000 and 10000. Delta would qualify by itself but comes fourth
    // and is dropped. Charlie goes before Bravo because it peaked in March and not April, against
    // both the input order and the alphabet.
    const AnnualReport report = closed_report({
        {"Alpha", {20000, 20000, 20000, 50000}},
        {"Bravo", {20000, 20000, 20000, 40000}},
        {"Charlie", {20000, 20000, 40000, 20000}},
        {"Delta", {20000, 20000, 20000, 30000}},
    });
    const FinancialInsights insights = build_financial_insights(seed.db(), report, runway(0, 0));
    std::vector<std::string> titles;
    for (const auto& card : insights.items) {
        if (card.area == "Category variance") titles.push_back(card.title);
    }
    EXPECT_THAT(titles, ::testing::ElementsAre("Alpha category rose above its typical month",
                                               "Charlie category rose above its typical month",
                                               "Bravo category rose above its typical month"));
    const InsightCard* alpha = card_in(insights, "Category variance");
    EXPECT_EQ(alpha->metric, "+$300.00");
    EXPECT_EQ(alpha->metric_label, "above the typical Apr");
    // Peak and typical month each have one transaction, so the rise is explained by the larger
    // average and not by more purchases.
    EXPECT_EQ(alpha->detail,
              "Apr was $500.00 across 1 transaction, versus a $200.00 closed-month median (150% "
              "higher). A larger average transaction: the peak average transaction was "
              "$500.00, versus a typical $200.00.");
    EXPECT_EQ(alpha->equation, "($500.00 − $200.00) ÷ $200.00 = 150.0%");
    // The card points to its peak month by key, the form used in the report, and not by the short
    // name shown in the label.
    EXPECT_EQ(alpha->target_value, "2024-04");
}

TEST(IncomeProfile, SameDayDepositsFormOneEventAndATwoThirdsShareIsConcentrated) {
    PinnedToday pinned("2024-06-15");
    LedgerSeed seed;
    seed.add(Txn("2024-01-15", "Employer", 100000, "Income"));
    // Joins the deposit above into one event of 150000. Employer then has four deposits but three
    // events of equal size, one of them split.
    seed.add(Txn("2024-01-15", "Employer", 50000, "Income"));
    seed.add(Txn("2024-02-15", "Employer", 150000, "Income"));
    seed.add(Txn("2024-03-15", "Employer", 150000, "Income"));
    seed.add(Txn("2024-02-20", "Side gig", 225000, "Income"));
    // The months are closed after all rows are in, as a row added later would reopen its month.
    for (const char* month : {"2024-01", "2024-02", "2024-03"}) seed.close(month);
    seed.commit();
    const AnnualReport report = annual_report(seed.db(), 2024);
    const FinancialInsights insights =
        build_financial_insights(seed.db(), report, ledger::emergency_fund_summary(seed.db()));
    const IncomeProfile& profile = insights.income_profile;
    ASSERT_EQ(profile.sources.size(), 2u);
    const IncomeSource& top = profile.sources[0];
    // 450000 of 675000 in total is two thirds, shown as 66.7%. The larger source comes first in
    // the list.
    EXPECT_EQ(top.total_cents, 450000);
    EXPECT_EQ(top.payment_count, 3);
    EXPECT_EQ(top.deposit_count, 4);
    EXPECT_EQ(top.split_event_count, 1);
    EXPECT_EQ(top.cadence, "monthly");
    EXPECT_FALSE(profile.baseline_shift_cents.has_value()) << "three months: half is one";
    // The months bring 150000, 375000 and 150000, so the side gig's single payment does not move
    // the median.
    EXPECT_EQ(profile.median_monthly_cents, 150000);
    const InsightCard* card = card_in(insights, "Income resilience");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->title, "Classified inflows are concentrated in one source");
    EXPECT_EQ(card->metric, "66.7%");
    // The average is taken over events: 450000 / 3 = $1,500.00. Dividing by the four deposits
    // would give $1,125.00.
    EXPECT_THAT(card->detail,
                HasSubstr("3 dated pay events averaged $1,500.00. 4 same-source deposits were "
                          "grouped into 3 dated pay events. Observed cadence is monthly."));
    EXPECT_EQ(card->equation, "$4,500.00 ÷ $6,750.00 closed-month income = 66.7%");
}

TEST(GroceryPriceDrivers, RepeatProductsPricedHigherInThePeakMonthAreTheIncreases) {
    // Prices are in thousandths of a cent. Eggs rise from 500000 to 540000, which is 40 cents but
    // only 8%, so they are comparable without being an increase.
    const std::vector<PriceObservation> observations = {
        {"Milk", "gal", "2024-01-05", 300000, 2},   {"Milk", "gal", "2024-02-05", 310000, 1},
        {"Milk", "gal", "2024-04-05", 350000, 1},   {"Bread", "item", "2024-02-01", 100000, 1},
        {"Bread", "item", "2024-04-02", 110000, 1}, {"Eggs", "item", "2024-03-01", 500000, 1},
        {"Eggs", "item", "2024-04-03", 540000, 1},  {"Apples", "lb", "2024-04-03", 90000, 1},
        {"Tea", "oz", "2024-05-01", 90000, 1},      {"Tea", "oz", "2024-04-01", 10000, 1},
    };
    // May is not in this list and comes after the peak, so Tea's price in May does not serve as
    // its prior.
    const std::vector<std::string> closed = {"2024-01", "2024-02", "2024-03", "2024-04"};
    const GroceryPriceDrivers drivers = _grocery_price_drivers(observations, "2024-04", closed);
    EXPECT_EQ(drivers.comparable_products, 3)
        << "Milk, Bread and Eggs; Apples and Tea have no prior";
    ASSERT_EQ(drivers.price_increases.size(), 2u);
    EXPECT_EQ(drivers.price_increases[0].product, "Milk");
    // Milk was seen at 300000 and 310000 before the peak, and the expected prior is 300000, not
    // their midpoint of 305000.
    EXPECT_EQ(drivers.price_increases[0].prior_price_millicents, 300000);
    EXPECT_EQ(drivers.price_increases[0].peak_price_millicents, 350000);
    EXPECT_EQ(drivers.price_increases[1].product, "Bread") << "exactly 10 cents and 10% above";
    EXPECT_EQ(drivers.source, "insights:grocery-prices:2024-04");
}
