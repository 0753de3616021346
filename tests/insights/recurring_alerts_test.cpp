/*
 * Seeds small ledgers and checks which months the recurring-payment detector reports as missing a
 * payment. Most tests loop over a table of cases, give each case a fresh seed, and call the
 * detector with a year and an as-of date. The cases sit in pairs on both sides of a limit, so a
 * changed threshold breaks one of the two. Histories of four months are common because that is the
 * least the detector accepts. The first two tests call the day-span and pattern helpers directly.
 */
#include "insights/recurring_alerts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "insights/ledger_seed.hpp"

namespace quorvanta::testing {
namespace {

using insights::recurring_activity_alerts;
using insights::RecurringAlert;

/// One payment of the same merchant, amount and category on each date.
void pay(LedgerSeed& seed, const std::string& merchant, std::int64_t cents,
         const std::string& category, const std::vector<std::string>& dates) {
    // The sign of the amount decides the direction: negative cents are spending and positive cents
    // are income.
    for (const std::string& date : dates) seed.add({date, merchant, cents, category});
}

// Flattens the alerts into one line for failure messages. An empty list reads as "none", so a case
// that found nothing is not mistaken for a message cut short.
std::string describe(const std::vector<RecurringAlert>& alerts) {
    std::string out;
    for (const RecurringAlert& a : alerts) {
        out += a.month + " " + a.kind + " " + a.merchant_key + " missing " +
               std::to_string(a.missing_count) + " day " + std::to_string(a.expected_day) + "; ";
    }
    return out.empty() ? "none" : out;
}

// The span is the shortest arc of a 31-day circle that covers all the days, which is 31 less the
// widest gap between neighbours. For 30, 1, 2 the gaps are 1, 28 and 2, so the span is 3. For 1,
// 11, 21 they are 10, 10 and 11, so the span is 20. A single day or an empty list gives 0.
TEST(RecurringAlertsCircularDaySpan, MeasuresAcrossTheMonthEnd) {
    const std::vector<std::pair<std::vector<int>, int>> cases = {
        {{30, 1, 2}, 3}, {{1, 15}, 14}, {{1, 31}, 1}, {{14, 16, 15}, 2},
        {{10, 10}, 0},   {{5}, 0},      {{}, 0},      {{1, 11, 21}, 20},
    };
    for (const auto& [days, span] : cases) {
        // The days are joined into text because the failure message has to show the whole input.
        std::string input;
        for (int d : days) input += std::to_string(d) + " ";
        EXPECT_EQ(insights::_circular_day_span(days), span) << "input: " << input;
    }
}

// Alternatives are separated by a bar, and one match is enough. The words of an alternative must
// appear in the key in the same order, but other words may stand between them. Words are compared
// whole and without case, so "acme" does not match "acmes". A blank alternative matches nothing;
// otherwise an empty pattern would match every merchant. Punctuation splits words, which is how
// "Streamflix.com" meets the key "streamflix com".
TEST(RecurringAlertsPatternMatch, WordsOfAnAlternativeInOrder) {
    struct Case {
        const char* pattern;
        const char* key;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"Acme Payroll", "acme big payroll", true},
        {"payroll acme", "acme big payroll", false},
        {"nothing | ACME", "acme deposit", true},
        {"acme", "acmes deposit", false},
        {" | 12 | ", "acme", false},
        {"", "acme", false},
        {"Streamflix.com", "streamflix com", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(insights::_merchant_pattern_matches_key(c.pattern, c.key), c.matches)
            << "input: " << c.pattern << " / " << c.key;
    }
}

// May is the only gap: June has its payment, and the months up to April supply the history. The
// typical amount comes back positive although the payments are stored as negative cents.
TEST(RecurringAlerts, SteadySubscriptionMissingFromAMonthGivesOneAlert) {
    LedgerSeed seed;
    pay(seed, "STREAMFLIX.COM 800-555", -1599, "Entertainment",
        {"2025-01-14", "2025-02-16", "2025-03-15", "2025-04-15", "2025-06-15"});
    seed.add({"2025-02-20", "Streamflix", -1599, "Entertainment", "auto", false, 1});
    const auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-06-30");
    ASSERT_EQ(alerts.size(), 1U) << describe(alerts);
    const RecurringAlert& a = alerts[0];
    EXPECT_EQ(a.month, "2025-05");
    EXPECT_EQ(a.month_number, 5);
    EXPECT_EQ(a.month_name, "May");
    EXPECT_EQ(a.merchant, "STREAMFLIX.COM 800-555");
    // The key is lower case, with the punctuation turned into a space and the digits dropped, so
    // spellings with different phone numbers fall together.
    EXPECT_EQ(a.merchant_key, "streamflix com");
    EXPECT_EQ(a.kind, "expense");
    EXPECT_EQ(a.category, "Entertainment");
    EXPECT_EQ(a.missing_count, 1);
    EXPECT_EQ(a.actual_count, 0);
    EXPECT_EQ(a.expected_count, 1);
    EXPECT_EQ(a.typical_amount_cents, 1599);
    // The days before the gap are 14, 16, 15 and 15, and their median is 15.
    EXPECT_EQ(a.expected_day, 15);
    EXPECT_FALSE(a.confirmed.has_value());
}

// Two conditions must hold before a month can be called incomplete: payments in at least four
// months, and one payment count shared by at least three of them. Counts of 1, 1, 2, 2 fail the
// second because neither count reaches three months. Counts of 1, 1, 1, 2 pass with an expected
// count of 1, so an empty May raises an alert.
TEST(RecurringAlerts, NeedsFourPresentMonthsAndAModalCountInThree) {
    struct Case {
        const char* label;
        std::vector<std::string> dates;
        const char* as_of;
        std::size_t alerts;
    };
    const std::vector<Case> cases = {
        {"four months", {"2025-01-15", "2025-02-15", "2025-03-15", "2025-04-15"}, "2025-05-31", 1},
        {"three months", {"2025-02-15", "2025-03-15", "2025-04-15"}, "2025-05-31", 0},
        {"counts 1, 1, 2, 2",
         {"2025-01-15", "2025-02-15", "2025-03-15", "2025-03-16", "2025-04-15", "2025-04-16"},
         "2025-05-31",
         0},
        {"counts 1, 1, 1, 2",
         {"2025-01-15", "2025-02-15", "2025-03-15", "2025-04-15", "2025-04-16"},
         "2025-05-31",
         1},
        // Three months of one and three of two: the smaller count wins, so July is complete.
        {"counts 1, 2, 1, 2, 1, 2 then one",
         {"2025-01-15", "2025-02-15", "2025-02-16", "2025-03-15", "2025-04-15", "2025-04-16",
          "2025-05-15", "2025-06-15", "2025-06-16", "2025-07-15"},
         "2025-07-31",
         0},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        pay(seed, "City Power", -6400, "Utilities", c.dates);
        const auto alerts = recurring_activity_alerts(seed.db(), 2025, c.as_of);
        EXPECT_EQ(alerts.size(), c.alerts) << "input: " << c.label << ": " << describe(alerts);
    }
}

// The circular span decides whether the days are steady enough: 8 is accepted, 9 is refused. The
// expected day is then the median of the plain day numbers. Days 30, 1, 2, 1 have a span of 3, and
// sorted as 1, 1, 2, 30 they give 1.5, which rounds to 2. Days 4, 5, 4, 5 give 4.5, which rounds
// to 4. The histories start in November 2024, so payments from before the reported year count as
// history.
TEST(RecurringAlerts, BillDaysAreMeasuredOnACircleAndTheMedianRoundsToEven) {
    struct Case {
        const char* label;
        std::vector<std::string> dates;
        std::size_t alerts;
        int expected_day;
    };
    const std::vector<Case> cases = {
        {"days 30, 1, 2, 1", {"2024-11-30", "2024-12-01", "2025-01-02", "2025-02-01"}, 1, 2},
        {"days 1, 15, 1, 15", {"2024-11-01", "2024-12-15", "2025-01-01", "2025-02-15"}, 0, 0},
        {"days 3, 11, 3, 11 (span 8)",
         {"2024-11-03", "2024-12-11", "2025-01-03", "2025-02-11"},
         1,
         7},
        {"days 4, 5, 4, 5", {"2024-11-04", "2024-12-05", "2025-01-04", "2025-02-05"}, 1, 4},
        {"days 3, 12, 3, 12 (span 9)",
         {"2024-11-03", "2024-12-12", "2025-01-03", "2025-02-12"},
         0,
         0},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        // Amounts of a utility bill vary; only the days have to be steady.
        std::int64_t cents = -8000;
        // The subtraction happens before the value is used, so the bills run from -9700 to -14800.
        // With such a spread these cases would fail the amount rule that subscriptions have to
        // meet.
        for (const auto& date : c.dates) seed.add({date, "City Power", cents -= 1700, "Utilities"});
        const auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-03-31");
        ASSERT_EQ(alerts.size(), c.alerts) << "input: " << c.label << ": " << describe(alerts);
        // Cases without an alert have nothing to index, and their expected day of 0 is only a
        // filler.
        if (c.alerts > 0) {
            EXPECT_EQ(alerts[0].month, "2025-03") << "input: " << c.label;
            EXPECT_EQ(alerts[0].expected_day, c.expected_day) << "input: " << c.label;
            EXPECT_EQ(alerts[0].category, "Utilities") << "input: " << c.label;
        }
    }
}

// Amounts one cent apart put the median between 1002 and 1003. Rounding the half upwards would
// give 1003, while the even neighbour is 1002.
TEST(RecurringAlerts, TypicalAmountIsTheMedianWithHalvesToEven) {
    LedgerSeed seed;
    pay(seed, "Streamflix", -1001, "Entertainment", {"2025-01-15"});
    pay(seed, "Streamflix", -1002, "Entertainment", {"2025-02-15"});
    pay(seed, "Streamflix", -1003, "Entertainment", {"2025-03-15"});
    pay(seed, "Streamflix", -1004, "Entertainment", {"2025-04-15"});
    const auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-05-31");
    ASSERT_EQ(alerts.size(), 1U) << describe(alerts);
    EXPECT_EQ(alerts[0].typical_amount_cents, 1002);  // 1002.5
}

// At least 80 % of the amounts must lie within the tolerance of the typical amount. Three of four
// is 75 % and fails; four of five is exactly 80 % and passes. The edge itself belongs to the
// range: 1200 is 200 away from 1000 and counts, while 1201 does not.
TEST(RecurringAlerts, SubscriptionsNeedFourFifthsOfAmountsWithinTolerance) {
    struct Case {
        const char* label;
        std::vector<std::int64_t> amounts;  // January onwards, missing in the next month
        std::size_t alerts;
    };
    // Typical 1000: the tolerance is the floor of 200 cents.
    const std::vector<Case> cases = {
        {"three of four within", {-1000, -1000, -1000, -1201}, 0},
        {"four of four at the edge", {-1000, -1000, -1000, -1200}, 1},
        {"four of five within", {-1000, -1000, -1000, -1000, -1201}, 1},
        {"three of five within", {-1000, -1000, -1000, -1300, -1201}, 0},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        for (std::size_t i = 0; i < c.amounts.size(); ++i) {
            // The month is built from the index with a fixed leading zero, so the amounts and the
            // target month after them must stay within September.
            seed.add({"2025-0" + std::to_string(i + 1) + "-15", "Gym Club", c.amounts[i],
                      "Entertainment"});
        }
        const std::string target = "2025-0" + std::to_string(c.amounts.size() + 1);
        // The 28th is more than three days past the usual 15th, so the target month is already due
        // for judgement.
        const auto alerts = recurring_activity_alerts(seed.db(), 2025, target + "-28");
        ASSERT_EQ(alerts.size(), c.alerts) << "input: " << c.label << ": " << describe(alerts);
        if (c.alerts > 0) {
            EXPECT_EQ(alerts[0].month, target) << "input: " << c.label;
        }
    }
}

// An income payment has to reach the typical amount less the tolerance, or the month counts as
// unpaid. The tolerance is 8 % of the typical amount but at least 200 cents. For 300000 the lowest
// accepted payment is 276000, and one cent less raises an alert. For 1000, 8 % would be only 80
// cents, so the minimum of 200 applies and the limit is 800.
TEST(RecurringAlerts, IncomeBelowTheFloorDoesNotCount) {
    struct Case {
        std::int64_t typical;
        std::int64_t paid;
        std::size_t alerts;
    };
    const std::vector<Case> cases = {
        {300000, 276000, 0},                   // tolerance 8 % = 24000
        {300000, 275999, 1}, {1000, 800, 0},   // tolerance at its floor of 200 cents
        {1000, 799, 1},      {2512, 2311, 0},  // 8 % of 2512 is 200.96, rounded to 201
        {2512, 2310, 1},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        pay(seed, "Acme Payroll", c.typical, "Income",
            {"2025-01-10", "2025-02-10", "2025-03-10", "2025-04-10"});
        seed.add({"2025-05-10", "Acme Payroll", c.paid, "Income"});
        const auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-05-31");
        EXPECT_EQ(alerts.size(), c.alerts)
            << "input: typical " << c.typical << " paid " << c.paid << ": " << describe(alerts);
    }
}

// The month of the as-of date is still running, so a payment is called missing only from the third
// day after its expected day. An expected day of 10 means silence on the 12th and an alert on the
// 13th. A day of 29 would lead to 32, which is cut back to the last day of June; without that cut
// the alert could not appear within the month.
TEST(RecurringAlerts, TheAsOfMonthWaitsThreeDaysPastEachExpectedDay) {
    struct Case {
        std::vector<std::string> history;
        const char* as_of;
        std::size_t alerts;
    };
    const std::vector<std::string> tenth = {"2025-01-10", "2025-02-10", "2025-03-10", "2025-04-10"};
    // February 2025 has no 29th, so this history leaves it out and takes in May to reach four
    // present months.
    const std::vector<std::string> late = {"2025-01-29", "2025-03-29", "2025-04-29", "2025-05-29"};
    const std::vector<Case> cases = {
        {tenth, "2025-05-12", 0},
        {tenth, "2025-05-13", 1},
        {late, "2025-06-29", 0},  // June has 30 days: due on its last day
        {late, "2025-06-30", 1},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        pay(seed, "Acme Payroll", 300000, "Income", c.history);
        const auto alerts = recurring_activity_alerts(seed.db(), 2025, c.as_of);
        EXPECT_EQ(alerts.size(), c.alerts) << "input: " << c.as_of << ": " << describe(alerts);
    }
}

// A payment just outside a month can still settle it. The cases accept income one day before May
// and a bill two days after it, and refuse a payment four days out on either side. A refused
// payment leaves May unpaid even though a neighbouring month then holds it.
TEST(RecurringAlerts, PaymentsMayCrossAMonthEdgeByAFewDays) {
    struct Case {
        const char* label;
        Txn payment;
        std::vector<std::string> history;
        std::int64_t cents;
        const char* category;
        const char* as_of;
        std::size_t alerts;
    };
    const std::vector<std::string> first = {"2025-01-01", "2025-02-01", "2025-03-01", "2025-04-01"};
    const std::vector<std::string> twenty_eighth = {"2025-01-28", "2025-02-28", "2025-03-28",
                                                    "2025-04-28"};
    const std::vector<Case> cases = {
        {"paycheck a day early",
         {"2025-04-30", "Acme Payroll", 300000, "Income"},
         first,
         300000,
         "Income",
         "2025-05-31",
         0},
        {"paycheck four days early",
         {"2025-04-27", "Acme Payroll", 300000, "Income"},
         first,
         300000,
         "Income",
         "2025-05-31",
         1},
        {"bill paid on the 2nd",
         {"2025-06-02", "City Water", -4500, "Utilities"},
         twenty_eighth,
         -4500,
         "Utilities",
         "2025-06-10",
         0},
        {"bill paid on the 4th",
         {"2025-06-04", "City Water", -4500, "Utilities"},
         twenty_eighth,
         -4500,
         "Utilities",
         "2025-06-10",
         1},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        // The history takes the merchant from the tested payment, so both share one key and the
        // date is the only thing that can separate them.
        pay(seed, c.payment.merchant, c.cents, c.category, c.history);
        seed.add(c.payment);
        const auto alerts = recurring_activity_alerts(seed.db(), 2025, c.as_of);
        ASSERT_EQ(alerts.size(), c.alerts) << "input: " << c.label << ": " << describe(alerts);
        if (c.alerts > 0) {
            // A bill paid on June 4 must be reported against May, the month left empty, and not
            // against June.
            EXPECT_EQ(alerts[0].month, "2025-05") << "input: " << c.label;
        }
    }
}

// Deposits on one day are added up before they are counted and compared with the floor, which is
// 276000 here. The same 300000 split over two days gives two payments of 150000, each below the
// floor, and so an alert. Another payee can stand in for the usual one when it reaches the floor
// and lands close enough to the 15th: the 21st is six days off and accepted, the 22nd is seven and
// refused.
TEST(RecurringAlerts, SameDayDepositsCombine) {
    struct Case {
        const char* label;
        std::vector<Txn> may;
        std::size_t alerts;
        bool history_in_two_parts = false;
    };
    const std::vector<Case> cases = {
        {"history paid in two parts", {{"2025-05-15", "Acme Payroll", 300000}}, 0, true},
        {"one payee in two parts",
         {{"2025-05-15", "Acme Payroll", 150000}, {"2025-05-15", "ACME PAYROLL", 150000}},
         0},
        {"one payee on two days",
         {{"2025-05-15", "Acme Payroll", 150000}, {"2025-05-16", "Acme Payroll", 150000}},
         1},
        {"two payees on one day",
         {{"2025-05-17", "Northwind Deposit", 200000}, {"2025-05-17", "Contoso Bonus", 100000}},
         0},
        {"another payee six days off", {{"2025-05-21", "Contoso Payroll", 300000}}, 0},
        {"another payee seven days off", {{"2025-05-22", "Contoso Payroll", 300000}}, 1},
        {"another payee short of the floor", {{"2025-05-15", "Contoso Payroll", 200000}}, 1},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        const std::vector<std::string> history = {"2025-01-15", "2025-02-15", "2025-03-15",
                                                  "2025-04-15"};
        // Both parts fall on the same days and total 300000. Counted apart they would make two
        // payments a month the norm, and the single payment in May would look one short.
        if (c.history_in_two_parts) {
            pay(seed, "Acme Payroll", 100000, "Income", history);
            pay(seed, "Acme Payroll", 200000, "Income", history);
        } else {
            pay(seed, "Acme Payroll", 300000, "Income", history);
        }
        for (const Txn& t : c.may) seed.add(t);
        const auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-05-31");
        EXPECT_EQ(alerts.size(), c.alerts) << "input: " << c.label << ": " << describe(alerts);
    }
}

// The other payee pays the full amount on the usual day, which would be enough for one payroll to
// replace another. The alert must still appear, because rent is settled only by rent.
TEST(RecurringAlerts, RentIsOnlyStoodInForByRent) {
    LedgerSeed seed;
    pay(seed, "Rent from Tenant", 180000, "Income",
        {"2025-01-03", "2025-02-03", "2025-03-03", "2025-04-03"});
    seed.add({"2025-05-03", "Contoso Payroll", 180000, "Income"});
    const auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-05-31");
    ASSERT_EQ(alerts.size(), 1U) << describe(alerts);
    EXPECT_EQ(alerts[0].merchant_key, "rent");
    EXPECT_EQ(alerts[0].category, "Income");
}

// These histories are as steady as the ones that raise alerts elsewhere, with the same four dates
// and a constant amount. Only the merchant or the category can therefore be the reason for the
// silence.
TEST(RecurringAlerts, DiscretionarySpendingAndVariableIncomeNeverAlert) {
    struct Case {
        const char* merchant;
        std::int64_t cents;
        const char* category;
    };
    const std::vector<Case> cases = {
        {"Corner Market", -5000, "Groceries"}, {"Pizza Place", -2500, "Eating Out"},
        {"Interest Earned", 1200, "Income"},   {"Venmo", -3000, "Entertainment"},
        {"PayPal", -3000, "Entertainment"},    {"QT", -3000, "Entertainment"},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        pay(seed, c.merchant, c.cents, c.category,
            {"2025-01-15", "2025-02-15", "2025-03-15", "2025-04-15"});
        const auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-05-31");
        EXPECT_TRUE(alerts.empty()) << "input: " << c.merchant << ": " << describe(alerts);
    }
}

// An acceptance silences an alert when the direction and month agree and either the pattern
// matches the merchant or the linked candidate payment belongs to it. The other-direction and
// other-month cases each break one condition and keep the alert.
TEST(RecurringAlerts, AcceptedOccurrenceSilencesTheMonthWhileItsScheduleHolds) {
    struct Case {
        const char* label;
        const char* pattern;
        const char* direction;
        const char* expected_date;
        bool candidate;
        std::size_t alerts;
    };
    const std::vector<Case> cases = {
        {"pattern names the payee", "streamflix", "expense", "2025-05-15", false, 0},
        {"candidate is the payee", "something else", "expense", "2025-05-15", true, 0},
        {"other direction", "streamflix", "income", "2025-05-15", false, 1},
        {"other month", "streamflix", "expense", "2025-04-15", false, 1},
    };
    for (const Case& c : cases) {
        LedgerSeed seed;
        pay(seed, "Streamflix", -1599, "Entertainment",
            {"2025-01-15", "2025-02-15", "2025-03-15", "2025-04-15"});
        // Candidate 1 is the January payment, the first row seeded, so it ties the commitment to
        // the payee even though the pattern does not match.
        const auto commitment =
            seed.accept_occurrence(c.pattern, c.direction, c.expected_date,
                                   c.candidate ? std::optional<std::int64_t>(1) : std::nullopt);
        auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-05-31");
        EXPECT_EQ(alerts.size(), c.alerts) << "input: " << c.label << ": " << describe(alerts);
        // An acceptance is bound to the schedule it was given for. Once the expected amount
        // changes, the first two cases must alert again; the last two were never silenced and stay
        // at one alert.
        seed.db().execute(
            "UPDATE recurring_commitments SET expected_amount_cents = 6000 WHERE id = :id",
            {{":id", commitment}});
        alerts = recurring_activity_alerts(seed.db(), 2025, "2025-05-31");
        EXPECT_EQ(alerts.size(), 1U) << "after the amount changed: " << c.label;
    }
}

// The newest month comes first, and merchants are in alphabetical order within a month. The last
// of the three in the alphabet is seeded first, so the order of insertion cannot produce the
// expected list. Beta News paid in May and is missing only in June, while the other two are
// missing in both months.
TEST(RecurringAlerts, SortedByLatestMonthThenMerchantWithoutCase) {
    LedgerSeed seed;
    const std::vector<std::string> until_april = {"2025-01-15", "2025-02-15", "2025-03-15",
                                                  "2025-04-15"};
    pay(seed, "zeta cloud", -999, "Entertainment", until_april);
    pay(seed, "Alpha Music", -1099, "Entertainment", until_april);
    pay(seed, "Beta News", -499, "Entertainment",
        {"2025-01-15", "2025-02-15", "2025-03-15", "2025-04-15", "2025-05-15"});
    const auto alerts = recurring_activity_alerts(seed.db(), 2025, "2025-06-30");
    std::vector<std::string> order;
    for (const auto& a : alerts) order.push_back(a.month + " " + a.merchant);
    EXPECT_EQ(order, std::vector<std::string>({"2025-06 Alpha Music", "2025-06 Beta News",
                                               "2025-06 zeta cloud", "2025-05 Alpha Music",
                                               "2025-05 zeta cloud"}));
    // As of June 2025 no month of 2026 has begun, so there is nothing to judge.
    EXPECT_TRUE(recurring_activity_alerts(seed.db(), 2026, "2025-06-30").empty());
}

}  // namespace
}  // namespace quorvanta::testing
