// The calculators' starting values: what they fall back to on an empty profile, and how the
// ledger's evidence replaces the fallbacks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "insights/ledger_seed.hpp"
#include "planning/hysa_history.hpp"
#include "planning/mortgage_defaults.hpp"
#include "planning/retirement_defaults.hpp"
#include "planning/trailing_spending.hpp"

using namespace quorvanta;
using namespace quorvanta::planning;
using quorvanta::testing::LedgerSeed;
using quorvanta::testing::PinnedToday;
using quorvanta::testing::Txn;

namespace {

// Gives a test its own ledger and short ways to fill it. sql() commits as it goes, and account(),
// balance(), payment() and planning() write through it, so their rows are committed before a
// calculator reads db(). Transactions take another path: seed_.add() leaves them to a
// seed_.commit() in the test. Ledger amounts go in as whole cents while most answers are in
// dollars, so a stored 30000000 reads back as 300000.0.
class Defaults : public ::testing::Test {
protected:
    Db& db() { return seed_.db(); }
    void sql(const std::string& text, const Params& params = {}) {
        db().execute(text, params);
        seed_.commit();
    }
    // The two extra strings are pasted into the statement as they are, so both must begin with a
    // comma and must name as many columns as values. The id is read from the connection after
    // sql() returns, which holds as long as nothing else is inserted in between.
    std::int64_t account(const std::string& name, const std::string& kind, const std::string& side,
                         const std::string& extra_columns = "",
                         const std::string& extra_values = "") {
        sql("INSERT INTO accounts (name, kind, balance_side" + extra_columns +
                ") VALUES (:name, :kind, :side" + extra_values + ")",
            {{":name", name}, {":kind", kind}, {":side", side}});
        return db().last_insert_rowid();
    }
    void balance(std::int64_t account_id, const std::string& date, std::int64_t cents) {
        sql(R"sql(INSERT INTO account_balance_snapshots (account_id, as_of_date, balance_cents)
                  VALUES (:a, :d, :c))sql",
            {{":a", account_id}, {":d", date}, {":c", cents}});
    }
    // Principal and interest are fixed at $500 and $900, so a test varies just the date and the
    // balance left after the payment. That balance is taken as given and is not worked out from
    // the split.
    void payment(std::int64_t account_id, const std::string& date, std::int64_t ending_cents) {
        sql(R"sql(INSERT INTO mortgage_payment_actuals (account_id, payment_date, principal_cents,
                      interest_cents, ending_balance_cents) VALUES (:a, :d, 50000, 90000, :e))sql",
            {{":a", account_id}, {":d", date}, {":e", ending_cents}});
    }
    // The value is stored as text, which lets a test plant input that does not parse. Replacing an
    // existing key lets a loop try several values for one setting.
    void planning(const std::string& key, const std::string& value) {
        sql("INSERT OR REPLACE INTO planning_settings (key, value_text) VALUES (:k, :v)",
            {{":k", key}, {":v", value}});
    }

    LedgerSeed seed_;
};

// With no account and no stored setting, amounts fall back to 0 while the account id and data
// month are null. Both dates fall back to today, which is why today is pinned before the call.
TEST_F(Defaults, AnEmptyProfileGivesTheFixedMortgageAssumptions) {
    PinnedToday today("2026-04-15");
    const nlohmann::json m = mortgage_defaults(db());
    EXPECT_EQ(m["label"], "Mortgage scenario");
    EXPECT_EQ(m["balance"], 0.0);
    EXPECT_EQ(m["asOf"], "2026-04-15");
    EXPECT_TRUE(m["dataMonth"].is_null());
    EXPECT_TRUE(m["mortgageAccountId"].is_null());
    EXPECT_EQ(m["rate"], 6.5);
    EXPECT_EQ(m["payment"], 0.0);
    EXPECT_EQ(m["extra"], 0.0);
    EXPECT_EQ(m["originationDate"], "2026-04-15");
    EXPECT_TRUE(m["mortgageAccounts"].empty());
    EXPECT_TRUE(m["actualPayments"].empty());
}

TEST_F(Defaults, AnEmptyProfileGivesTheFixedRetirementAssumptions) {
    PinnedToday today("2025-06-10");
    const nlohmann::json r = retirement_defaults(db());
    EXPECT_EQ(r["currentAge"], 30);
    EXPECT_EQ(r["retirementAge"], 65);
    EXPECT_EQ(r["startingBalance"], 0.0);
    EXPECT_EQ(r["annualRetirementSpending"], 40000);
    // The same fallback as the 40,000 above, but in cents.
    EXPECT_EQ(r["observedAnnualPostPayoffSpendingCents"], 4000000);
    EXPECT_EQ(r["retirementSpendingSource"], "editable fallback");
    EXPECT_EQ(r["annualContribution"], 0);
    EXPECT_EQ(r["retirementContributionSource"], "editable planning assumption");
    EXPECT_TRUE(r["retirementContributionEvidence"].is_null());
    EXPECT_TRUE(r["dataMonth"].is_null());
    EXPECT_EQ(r["valuationYear"], 2025);
    // Age 30 in 2025 claims at 67 in 2062, when the trust fund pays 70.9 %.
    EXPECT_EQ(r["socialSecurityClaimYear"], 2062);
    EXPECT_DOUBLE_EQ(r["socialSecurityFundingPercent"].get<double>(), 70.9);
    EXPECT_FALSE(r["includeSocialSecurity"]);
    EXPECT_FALSE(r["redirectMortgage"]);
    EXPECT_EQ(r["mortgageDefaults"]["label"], "Mortgage scenario");
    EXPECT_EQ(r["hysaAnnualReturn"], 0.0);
    EXPECT_TRUE(r["hysaEstimatedApy"].is_null());
}

// A tie goes to the even neighbour: 66.5 becomes 66 and 67.5 becomes 68. Plain rounding up would
// give 67 for the first, and cutting off the fraction would give 67 for the second. The
// contribution follows the same rule, so 12000.5 becomes 12000.
TEST_F(Defaults, StoredPlanningValuesAreHonouredAndAgesRoundHalvesToEven) {
    PinnedToday today("2031-03-01");
    planning("current_age", "66.5");
    planning("retirement_age", "67.5");
    planning("include_social_security", "1");
    planning("social_security_monthly_fra", "2400.4");
    planning("annual_retirement_contribution", "12000.5");
    // Text that is not a number must not fail the calculation. The rate falls back to 6.5, seen
    // below through the nested mortgage defaults.
    planning("mortgage_rate", "not a number");
    const nlohmann::json r = retirement_defaults(db());
    EXPECT_EQ(r["currentAge"], 66);
    EXPECT_EQ(r["retirementAge"], 68);
    EXPECT_TRUE(r["includeSocialSecurity"]);
    EXPECT_EQ(r["socialSecurityMonthlyFRA"], 2400);
    EXPECT_EQ(r["annualContribution"], 12000);
    // Age 66 in 2031 claims in 2032.
    EXPECT_EQ(r["socialSecurityClaimYear"], 2032);
    EXPECT_DOUBLE_EQ(r["socialSecurityFundingPercent"].get<double>(), 78.0);
    EXPECT_EQ(r["mortgageDefaults"]["rate"], 6.5);
}

// At 67 the claim falls in the current year, 2031. That is one year before the 2032 claim of the
// previous test, which is paid at 78 %, so the two tests hold both sides of the boundary.
TEST_F(Defaults, AClaimBeforeTheTrustFundShortfallIsFullyFunded) {
    PinnedToday today("2031-05-01");
    planning("current_age", "67");
    const nlohmann::json r = retirement_defaults(db());
    EXPECT_EQ(r["socialSecurityClaimYear"], 2031);
    EXPECT_DOUBLE_EQ(r["socialSecurityFundingPercent"].get<double>(), 100.0);
}

// The newer evidence wins whichever table it is in: the snapshot says $300,000 on 31 January, the
// payment leaves $298,500 on 1 March, so the balance and both dates come from the payment. The
// payment is listed among the actual payments but adds no point to the balance history, which
// keeps its single snapshot.
TEST_F(Defaults, ALenderPaymentAfterTheNewestBalanceSetsTheBalanceAndDataMonth) {
    PinnedToday today("2026-04-15");
    const std::int64_t loan = account("Home loan", "mortgage", "liability");
    balance(loan, "2026-01-31", 30000000);
    payment(loan, "2026-03-01", 29850000);
    const nlohmann::json m = mortgage_defaults(db(), loan);
    EXPECT_EQ(m["label"], "Home loan");
    EXPECT_EQ(m["mortgageAccountId"], loan);
    EXPECT_EQ(m["balance"], 298500.0);
    EXPECT_EQ(m["asOf"], "2026-03-01");
    EXPECT_EQ(m["dataMonth"], "2026-03");
    EXPECT_EQ(m["actualPayments"].size(), 1u);
    EXPECT_EQ(m["balanceHistory"].size(), 1u);
}

TEST_F(Defaults, AnOriginationDateAfterTheAsOfDateOrUnreadableBecomesTheAsOfDate) {
    PinnedToday today("2026-04-15");
    const std::int64_t loan = account("Home loan", "mortgage", "liability");
    balance(loan, "2026-01-31", 30000000);
    // One date later than the balance, one text that is no date, and one day that February does
    // not have. The fallback is the snapshot's date, 2026-01-31, and not the pinned today.
    for (const char* stored : {"2027-01-01", "someday", "2026-02-30"}) {
        planning("mortgage_origination_date", stored);
        EXPECT_EQ(mortgage_defaults(db())["originationDate"], "2026-01-31") << stored;
    }
    // Spaces around a stored date are ignored.
    planning("mortgage_origination_date", " 2019-06-01 ");
    EXPECT_EQ(mortgage_defaults(db())["originationDate"], "2019-06-01");
    // A loan cannot have started below what is still owed, so the stored 250,000 gives way to the
    // current balance of 300,000.
    planning("mortgage_original_balance", "250000");
    EXPECT_EQ(mortgage_defaults(db())["originalBalance"], 300000.0);
}

// The three newest payments are 2,100, 2,000 and 2,500, with a median of 2,100. The oldest, 9,000,
// is listed but must stay out of the median: with all four it would be 2,300.
TEST_F(Defaults, TheObservedPaymentIsTheMedianOfTheThreeNewestAndTheExtraIsAboveTheRequired) {
    PinnedToday today("2026-04-15");
    for (const auto& [date, cents] :
         std::vector<std::pair<std::string, std::int64_t>>{{"2025-12-01", -900000},
                                                           {"2026-01-01", -210000},
                                                           {"2026-02-01", -200000},
                                                           {"2026-03-01", -250000}}) {
        seed_.add(Txn(date, "PHM LOAN PAYMENT", cents, "Mortgage + HOA"));
    }
    // The newest row shares the category but is not a loan payment, so the list stays at four.
    // Counted in, it would make the newest three 300, 2,500 and 2,000, and the extra would drop to
    // 0.
    seed_.add(Txn("2026-03-15", "HOA dues", -30000, "Mortgage + HOA"));
    seed_.commit();
    planning("mortgage_payment", "2000");
    const nlohmann::json m = mortgage_defaults(db());
    EXPECT_EQ(m["observedPayments"].size(), 4u);
    EXPECT_EQ(m["payment"], 2000.0);
    EXPECT_EQ(m["extra"], 100.0);  // median 2,100 less the stored 2,000
}

// The rate is a yearly percentage and the amounts are dollars. At 6 % a month costs 0.5 %, so
// 120,000 accrues exactly 600. The count stops at 1200 months, which is also the answer when the
// balance would never fall. The exact thirty-year instalment on 100,000 is about 599.5505, so
// 599.56 finishes in month 360.
TEST_F(Defaults, PayoffMonths) {
    struct Case {
        double balance, rate, payment, extra;
        std::int64_t months;
    };
    const Case cases[] = {
        {0.005, 6, 100, 0, 0},         // already paid off
        {1000, 0, 100, 0, 10},         // no interest
        {1000, 0, 100, 150, 4},        // extra principal shortens it
        {120000, 6, 600, 0, 1200},     // the payment only covers the interest
        {120000, 6, 599.99, 0, 1200},  // the payment never covers it
        {100000, 6, 599.56, 0, 360},   // a thirty-year loan
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_mortgage_payoff_months(c.balance, c.rate, c.payment, c.extra), c.months)
            << c.balance << " at " << c.rate << "% paying " << c.payment << "+" << c.extra;
    }
    // The difference is signed and crosses years: 12 months for the year less 9 for November back
    // to February gives 3.
    EXPECT_EQ(_month_difference("2025-11", "2026-02"), 3);
    EXPECT_EQ(_month_difference("2026-02", "2025-11"), -3);
}

// A month's interest is 120,000 * 6 % / 12 = 600, the whole payment, so the principal does not
// shrink. The payoff count then sits at its ceiling of 1200, and no payment is treated as freed
// for redirecting.
TEST_F(Defaults, AScheduledPaymentEqualToTheInterestCannotBeRedirected) {
    PinnedToday today("2026-04-15");
    const std::int64_t loan = account("Home loan", "mortgage", "liability");
    balance(loan, "2026-03-31", 12000000);
    planning("mortgage_rate", "6");
    planning("mortgage_payment", "600");
    const nlohmann::json r = retirement_defaults(db());
    EXPECT_EQ(r["mortgagePayoffMonthsFromMortgageData"], 1200);
    EXPECT_FALSE(r["redirectMortgage"]);
}

TEST_F(Defaults, ClosedMonthsGiveTheSpendingAndAPaidOffMortgageLeavesIt) {
    PinnedToday today("2026-04-15");
    const std::int64_t loan = account("Home loan", "mortgage", "liability");
    balance(loan, "2026-03-31", 100000);  // $1,000 left
    planning("mortgage_payment", "1100");
    planning("mortgage_escrow", "100");
    planning("mortgage_rate", "6");
    seed_.add(Txn("2026-01-10", "Grocer", -100000, "Groceries"));
    seed_.add(Txn("2026-02-10", "Grocer", -100000, "Groceries"));
    seed_.add(Txn("2026-02-01", "PHM Loan", -110000, "Mortgage + HOA"));
    seed_.add(Txn("2026-01-20", "Cruise", -60000, "Travel"));
    seed_.add(Txn("2026-03-10", "Grocer", -999900, "Groceries"));  // open month
    seed_.add(Txn("2025-03-10", "Grocer", -999900, "Groceries"));  // outside the window
    seed_.commit();
    // The exclusion is set in the table once the rows are committed. It finds the row by merchant,
    // so it depends on the text given to the transaction.
    sql("UPDATE transactions SET retirement_excluded = 1 WHERE merchant = 'Cruise'");
    // Two closed months in the window and one before it.
    for (const char* month : {"2026-01", "2026-02", "2025-03"}) seed_.close(month);
    seed_.commit();

    // The averages divide by the closed months inside the window, here two. March 2026 is not
    // closed and March 2025 is too old, so neither 9,999 purchase counts. Travel still counts in
    // the total of 22,200, and its 600 / 2 * 12 = 3,600 is then taken off to leave 18,600 for
    // retirement.
    const TrailingSpending s = _trailing_complete_month_spending(db());
    EXPECT_EQ(s.active_months, 2);
    EXPECT_EQ(s.annual_spending, 2220000);  // (2,000 + 1,100 + 600) / 2 * 12
    EXPECT_EQ(s.annual_mortgage_payment_spending, 660000);
    EXPECT_EQ(s.annual_retirement_excluded_spending, 360000);
    EXPECT_EQ(s.annual_retirement_spending, 1860000);
    // Groceries, the mortgage and Travel: an excluded category keeps its entry in the list.
    ASSERT_EQ(s.retirement_spending_categories.size(), 3u);
    EXPECT_EQ(s.retirement_spending_categories[0].category, "Groceries");
    EXPECT_EQ(s.retirement_spending_categories[0].eligible_annual, 12000);

    const nlohmann::json r = retirement_defaults(db());
    EXPECT_TRUE(r["redirectMortgage"]);
    EXPECT_TRUE(r["mortgageRemovedFromRetirementSpending"]);
    // 18,600 eligible less 6,600 of mortgage payments plus 1,200 of escrow.
    EXPECT_EQ(r["observedAnnualPostPayoffSpendingCents"], 1320000);
    EXPECT_EQ(r["annualRetirementSpending"], 13200);
    EXPECT_EQ(r["mortgagePayoffMonths"], 1);
    // The 1,100 payment less its 100 of escrow. Escrow goes on after the loan ends, so it is not
    // money to redirect.
    EXPECT_EQ(r["mortgageMonthlyRedirect"], 1000.0);
}

// Adds nothing to the fixture and just groups the savings tests under their own suite name.
class Hysa : public Defaults {};

// A month's difference is its balance change less its posted activity. February is 50 - 50 = 0,
// March 100 - 80 = +20 and April 0 - 20 = -20, so March and April cancel and each note names the
// other month. The first snapshot has nothing before it to compare with and gives no row.
TEST_F(Hysa, MonthsAreExplainedByPostedActivityAndCancellingDifferencesAreTimingOffsets) {
    const std::int64_t savings = account("Ally HYSA", "savings", "asset");
    balance(savings, "2026-01-31", 1000000);
    balance(savings, "2026-02-28", 1005000);  // 50 of interest posted
    balance(savings, "2026-03-31", 1015000);  // 20 more than the activity
    balance(savings, "2026-04-30", 1015000);  // 20 less than the activity
    balance(savings, "2026-05-15", 1015000);
    balance(savings, "2026-05-31", 1015000);  // same month as the one before: no row
    seed_.add(Txn("2026-02-28", "Interest paid", 5000));
    seed_.add(Txn("2026-03-10", "Transfer in", 8000));
    seed_.add(Txn("2026-04-10", "Transfer in", 2000));
    seed_.commit();
    // The transactions were added without an account, so all of them are moved to the savings
    // account at once. That works because this ledger holds no other activity.
    sql("UPDATE transactions SET account_id = :a", {{":a", savings}});

    const HysaHistory h = _hysa_retirement_history(db());
    EXPECT_EQ(h.account_id, savings);
    EXPECT_EQ(h.current_balance, 10150.0);
    EXPECT_EQ(h.data_month, "2026-05");
    ASSERT_EQ(h.history.size(), 4u);  // Feb, Mar, Apr, May
    EXPECT_EQ(h.history[0]["reconciliation_status"], "Reconciled");
    EXPECT_EQ(h.history[0]["reconciliation_note"], "Matches posted Ally activity");
    EXPECT_EQ(h.history[1]["reconciliation_status"], "Timing offset");
    EXPECT_EQ(h.history[1]["reconciliation_note"], "Reverses in Apr 2026");
    EXPECT_EQ(h.history[2]["reconciliation_status"], "Timing offset");
    EXPECT_EQ(h.history[2]["reconciliation_note"], "Reverses Mar 2026");
    // February alone has posted interest. It earned 50 on 10,000, or 0.5 %, and compounding that
    // over twelve months gives 1.005^12 - 1, about 6.17 %.
    EXPECT_EQ(h.yield_months, 1);
    EXPECT_EQ(h.observed_interest, 50.0);
    ASSERT_TRUE(h.estimated_apy_percent);
    EXPECT_NEAR(*h.estimated_apy_percent, 6.17, 0.005);
}

// No transaction is posted, so the whole change of 123456 cents is unexplained, and no later month
// reverses it. The note writes it in dollars with a thousands separator.
TEST_F(Hysa, AnUnexplainedDifferenceIsNamedInDollars) {
    const std::int64_t savings = account("Savings HYSA", "savings", "asset");
    balance(savings, "2026-01-31", 100000000);
    balance(savings, "2026-02-28", 100123456);
    const HysaHistory h = _hysa_retirement_history(db());
    ASSERT_EQ(h.history.size(), 1u);
    EXPECT_EQ(h.history[0]["reconciliation_status"], "Review");
    EXPECT_EQ(h.history[0]["reconciliation_note"],
              "Entered balance is $1,234.56 above posted activity");
}

}  // namespace
