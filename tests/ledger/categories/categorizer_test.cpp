/*
 * Runs the categoriser on small hand-written histories that sit on either side of each threshold,
 * and checks the two similarity functions it depends on directly. Most cases are table rows: the
 * seeds go into a new ledger, a categoriser is built from that connection, and its answer for one
 * incoming row is compared with the expected category, score, method and row count. The history
 * must be complete before the categoriser is built. Since a rule that cannot decide hands over to
 * the next, the tables choose amounts, days and merchants that keep the other rules quiet. The
 * last tests cover which stored rows count as history and how bad dates are reported.
 */
#include "ledger/categories/categorizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "ledger/categories/categorizer_fixtures.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

namespace {

const std::string MATCHING(METHOD_MATCHING_TRANSACTION);
const std::string CASH_FLOW(METHOD_CASH_FLOW_HISTORY);
const std::string MERCHANT(METHOD_MERCHANT_HISTORY);

/// A history, one incoming row and what the categoriser should say about it.
struct SuggestCase {
    std::string name;
    std::vector<TransactionSeed> history;
    // Only its day, merchant and amount are used. It is passed to suggest and never added to the
    // ledger, so it cannot match itself.
    TransactionSeed incoming;
    std::optional<Expected> expected;
};

// Every case gets its own ledger, so no history leaks into the next one. The check does not stop
// the loop, and the case name in the message tells which row of the table failed.
void expect_suggestions(const std::vector<SuggestCase>& cases) {
    for (const auto& c : cases) {
        Ledger ledger;
        for (const auto& row : c.history) ledger.add(row);
        const auto categorizer = LearnedCategorizer::from_connection(ledger.db());
        const auto got = categorizer.suggest(day_at(c.incoming.day), c.incoming.merchant,
                                             c.incoming.amount_cents);
        EXPECT_TRUE(same(got, c.expected)) << "case: " << c.name << "\n  got: " << describe(got)
                                           << "\n  expected: " << describe(c.expected);
    }
}

/// `n` curated rows of one merchant and category with amounts no incoming row uses.
std::vector<TransactionSeed> rows_of(int n, const std::string& merchant,
                                     const std::string& category, std::int64_t sign = -1) {
    std::vector<TransactionSeed> rows;
    for (int i = 0; i < n; ++i) {
        // Amounts from 100000 cents up and days from -30 back keep these rows out of the amount
        // rules, leaving them to the cash-flow and merchant rules. Three rows of money out become
        // -100000, -100001 and -100002 on days -30, -31 and -32. A new case must not use an
        // incoming row that falls among them.
        rows.push_back(txn(merchant, category, -30 - i).cents(sign * (100000 + i)));
    }
    return rows;
}

std::vector<TransactionSeed> joined(std::vector<std::vector<TransactionSeed>> parts) {
    std::vector<TransactionSeed> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace

// The result does not depend on argument order, as the mirrored pairs show, and an empty key on
// either side gives zero. Containment needs a key of at least four letters: "shel" inside "shell
// oil" gives 0.96, whereas "oil" falls back to the sequence ratio, 2 * 3 / 12 = 0.5.
TEST(CategorizerSimilarity, KeysCompareByEqualityContainmentAndTheLargerComponent) {
    const struct {
        const char* left;
        const char* right;
        // The fractions are twice the matched characters over both lengths together. "shell
        // service" and "shell oil" share "shell " and an "i", so 2 * 7 / (13 + 9) = 14/22.
        // "sevens" and "seven eleven" share five letters, and 10/18 is just above 0.55; "speedy"
        // and "casey" share three, and 6/11 is just below it.
        double expected;
    } cases[] = {
        {"", "shell oil", 0.0},
        {"shell oil", "", 0.0},
        {"shell oil", "shell oil", 1.0},
        {"shel", "shell oil", 0.96},  // a four-letter key inside the other
        {"shell oil", "shel", 0.96},
        {"oil", "shell oil", 0.5},                    // three letters are too short for containment
        {"shell service", "shell oil", 14.0 / 22.0},  // the sequence ratio
        {"oil shell", "shell oil", 1.0},              // the word-set overlap
        {"trip kwik kwik", "kwik trip", 1.0},         // repeats do not count
        // Pairs the rule tables use at their thresholds.
        {"sevens", "seven eleven", 10.0 / 18.0},
        {"speedy", "casey", 6.0 / 11.0},
        {"chipotle", "chipotel", 0.875},
        {"speedway", "speedy", 12.0 / 14.0},
        {"krogr", "kroger", 10.0 / 11.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(categorizer_key_similarity(c.left, c.right), c.expected, 1e-12)
            << "input: " << c.left << " | " << c.right;
    }
}

// A product name inside a longer one earns only its sequence ratio: "whole milk" matches 10
// characters, so 2 * 10 / (10 + 17) = 20/27. Letter case counts too, because the first letters of
// "Bananas" and "bananas" differ and 6 of 7 match.
TEST(CategorizerSimilarity, ProductNamesHaveNoContainmentRule) {
    const struct {
        const char* left;
        const char* right;
        double expected;
    } cases[] = {
        {"", "bananas", 0.0},
        {"bananas", "", 0.0},
        {"bananas", "bananas", 1.0},
        {"whole milk", "whole milk gallon", 20.0 / 27.0},  // 0.96 for merchant keys
        {"large eggs", "eggs large", 1.0},
        {"Bananas", "bananas", 12.0 / 14.0},  // taken as they are, no key
        {"green grapes", "red grapes", 18.0 / 22.0},
        {"walgreens", "walgreen co", 0.8},
        {"costco wholesale", "costco whsle", 22.0 / 28.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(product_similarity(c.left, c.right), c.expected, 1e-12)
            << "input: " << c.left << " | " << c.right;
    }
    // The same pair goes through the merchant comparison, so a change that made the two functions
    // share one rule would fail here.
    EXPECT_DOUBLE_EQ(categorizer_key_similarity("whole milk", "whole milk gallon"), 0.96);
}

// The incoming rows keep the seed's default day 0, so the day on a history row is its distance in
// days. A default amount equals another default amount, which is why the cases about amounts set
// one explicitly, such as -4218 against -4217.
TEST(CategorizerAmountRules, MatchingTransactionsDecideAtTheirThresholds) {
    // "Shell Service" and "Shell Oil" score about 0.64, enough for a strong match but not for the
    // 0.86 of the merchant rule. In the fall-through case Gas is two days away and Auto one day:
    // both are strong and disagree, but only Auto is close, so it answers with 91. In the last
    // case both amount rules see Gas and Auto tied, and the merchant rule then counts four Gas
    // rows of five, which is 80.
    expect_suggestions({
        {"similar merchant two days earlier",
         {txn("SHELL OIL 574", "Gas", -2)},
         txn("Shell Service"),
         Expected{"Gas", 95, MATCHING, 1}},
        {"similar merchant on the same day",
         {txn("SHELL OIL 574", "Gas", 0)},
         txn("Shell Service"),
         Expected{"Gas", 98, MATCHING, 1}},
        {"three days after is still a match",
         {txn("SHELL OIL 574", "Gas", 3)},
         txn("Shell Service"),
         Expected{"Gas", 95, MATCHING, 1}},
        {"four days is outside the window",
         {txn("SHELL OIL 574", "Gas", -4)},
         txn("Shell Service"),
         std::nullopt},
        {"one cent more is another amount",
         {txn("SHELL OIL 574", "Gas", 0).cents(-4218)},
         txn("Shell Service"),
         std::nullopt},
        {"money in does not match money out",
         {txn("SHELL OIL 574", "Gas", 0).cents(4217)},
         txn("Shell Service"),
         std::nullopt},
        {"similarity just above 0.55 is strong",
         {txn("Seven Eleven", "Gas", -2)},
         txn("Sevens"),
         Expected{"Gas", 95, MATCHING, 1}},
        {"similarity just below 0.55 two days away answers nothing",
         {txn("Casey", "Gas", -2)},
         txn("Speedy"),
         std::nullopt},
        {"the nearest strong match sets the score",
         {txn("Shell Oil", "Gas", -2), txn("Shell Oil", "Gas", 0)},
         txn("Shell Service"),
         Expected{"Gas", 98, MATCHING, 2}},
        {"a dissimilar row the day before is a close match",
         {txn("Casey", "Groceries", -1)},
         txn("Speedy"),
         Expected{"Groceries", 91, MATCHING, 1}},
        {"two close matches in one category",
         {txn("Casey", "Groceries", -1), txn("Wawa", "Groceries", 1)},
         txn("Speedy"),
         Expected{"Groceries", 91, MATCHING, 2}},
        {"two days away is not close", {txn("Casey", "Groceries", 2)}, txn("Speedy"), std::nullopt},
        {"close matches in two categories",
         {txn("Casey", "Groceries", -1), txn("Wawa", "Gas", 0)},
         txn("Speedy"),
         std::nullopt},
        {"three close matches are refused",
         {txn("Casey", "Groceries", -1), txn("Wawa", "Groceries", 0),
          txn("Chevron", "Groceries", 1)},
         txn("Speedy"),
         std::nullopt},
        {"three close matches leave the merchant rule to answer",
         joined({{txn("Casey", "Groceries", -1), txn("Wawa", "Groceries", 0),
                  txn("Chevron", "Groceries", 1)},
                 rows_of(2, "Speedy", "Gas")}),
         txn("Speedy"), Expected{"Gas", 94, MERCHANT, 2}},
        {"strong matches in two categories fall through to the close rule",
         {txn("Shell Oil", "Gas", -2), txn("Shell Oil", "Auto", 1)},
         txn("Shell Service"),
         Expected{"Auto", 91, MATCHING, 1}},
        {"two same-amount rows the day before in two categories leave it to the "
         "merchant rule",
         joined({{txn("Kwik Trip", "Gas", -1), txn("Kwik Trip", "Auto", -1)},
                 rows_of(3, "Kwik Trip", "Gas")}),
         txn("Kwik Trip"), Expected{"Gas", 80, MERCHANT, 5}},
    });
}

// The rule counts every row of money in, whoever the merchant is, and reports that total as its
// evidence. Its score is the rounded share without the cap of 94, so twenty rows of one category
// give 100.
TEST(CategorizerCashFlow, MoneyInNeedsTwentyRowsAndANinetyEightPercentShare) {
    const TransactionSeed pay = txn("Acme Payroll").cents(250000);
    // "Employer" and "Acme Payroll" are too unlike for the merchant rule, so a missed threshold
    // ends in no answer. The last case gives the history the incoming merchant's own name, and its
    // nineteen rows are then answered by the merchant rule, capped at 94.
    expect_suggestions({
        {"twenty rows all income", rows_of(20, "Employer", "Income", +1), pay,
         Expected{"Income", 100, CASH_FLOW, 20}},
        {"49 of 50 is exactly 98 percent",
         joined({rows_of(49, "Employer", "Income", +1), rows_of(1, "Bank", "Refunds", +1)}), pay,
         Expected{"Income", 98, CASH_FLOW, 50}},
        {"48 of 49 is just below 98 percent",
         joined({rows_of(48, "Employer", "Income", +1), rows_of(1, "Bank", "Refunds", +1)}), pay,
         std::nullopt},
        {"nineteen rows are too few", rows_of(19, "Employer", "Income", +1), pay, std::nullopt},
        {"money out rows are not counted",
         joined({rows_of(19, "Employer", "Income", +1), rows_of(5, "Employer", "Groceries")}), pay,
         std::nullopt},
        {"money out never uses the rule", rows_of(20, "Employer", "Income", +1),
         txn("Acme Payroll").cents(-250000), std::nullopt},
        {"the merchant rule answers when the cash-flow rule does not",
         rows_of(19, "Acme Payroll", "Income", +1), pay, Expected{"Income", 94, MERCHANT, 19}},
    });
}

TEST(CategorizerMerchantHistory, SharesLeadsAndSimilarityDecide) {
    // No history row below has this amount, so the matching rules stay silent and the merchant
    // rule decides alone.
    const TransactionSeed lunch = txn("Chipotle 1234").cents(-1299);
    // Nine of twelve is exactly 0.75 and passes, while eight of eleven is about 0.727 and does
    // not. The similarity limit of 0.86 lies between "chipotel" at 0.875 and "speedy" against
    // "speedway" at 12/14, about 0.857. A text such as "#1234" has an empty key, which is similar
    // to nothing, not even to an identical text.
    expect_suggestions({
        {"three to one",
         joined({rows_of(3, "Chipotle", "Eating Out"), rows_of(1, "Chipotle", "Dates")}), lunch,
         Expected{"Eating Out", 75, MERCHANT, 4}},
        {"two to one",
         joined({rows_of(2, "Chipotle", "Eating Out"), rows_of(1, "Chipotle", "Dates")}), lunch,
         std::nullopt},
        {"ten to none is capped at 94", rows_of(10, "Chipotle", "Eating Out"), lunch,
         Expected{"Eating Out", 94, MERCHANT, 10}},
        {"two to none", rows_of(2, "Chipotle", "Eating Out"), lunch,
         Expected{"Eating Out", 94, MERCHANT, 2}},
        {"a single row is too little", rows_of(1, "Chipotle", "Eating Out"), lunch, std::nullopt},
        {"a tie answers nothing",
         joined({rows_of(2, "Chipotle", "Eating Out"), rows_of(2, "Chipotle", "Dates")}), lunch,
         std::nullopt},
        {"eight to two to one: share 0.73",
         joined({rows_of(8, "Chipotle", "Eating Out"), rows_of(2, "Chipotle", "Dates"),
                 rows_of(1, "Chipotle", "Gift")}),
         lunch, std::nullopt},
        {"nine to two to one: share 0.75",
         joined({rows_of(9, "Chipotle", "Eating Out"), rows_of(2, "Chipotle", "Dates"),
                 rows_of(1, "Chipotle", "Gift")}),
         lunch, Expected{"Eating Out", 75, MERCHANT, 12}},
        {"similarity just above 0.86", rows_of(2, "Chipotel", "Eating Out"), lunch,
         Expected{"Eating Out", 94, MERCHANT, 2}},
        {"similarity just below 0.86", rows_of(2, "Speedy", "Gas"), txn("Speedway").cents(-1299),
         std::nullopt},
        {"the same words repeated and reordered", rows_of(2, "Trip Kwik Kwik", "Gas"),
         txn("Kwik Trip").cents(-1299), Expected{"Gas", 94, MERCHANT, 2}},
        {"containment counts as 0.96", rows_of(2, "Kroger", "Groceries"),
         txn("KROGERS FUEL").cents(-1299), Expected{"Groceries", 94, MERCHANT, 2}},
        {"rows of the other direction do not count", rows_of(2, "Chipotle", "Eating Out", +1),
         lunch, std::nullopt},
        {"a zero amount counts as money out", rows_of(2, "Chipotle", "Eating Out"),
         txn("Chipotle").cents(0), Expected{"Eating Out", 94, MERCHANT, 2}},
        {"a merchant without a key matches nothing", rows_of(2, "#1234", "Eating Out"),
         txn("#1234").cents(-1299), std::nullopt},
    });
}

// Where a row came from decides first: bank file rows do not teach unless a legacy mark or one of
// certain events shows a decision about them. Exclusion, a duplicate link, an inactive category or
// a missing category then rules out even a hand-made row.
TEST(CategorizerCuratedHistory, OnlyRowsTheHouseholdDecidedTeach) {
    // Each case adds one row like the incoming one in every respect but how it came to be.
    const struct {
        const char* name;
        // A function rather than a seed, since some cases need an event, a second row or an update
        // after the insert.
        std::function<void(Ledger&)> add;
        bool teaches;
    } cases[] = {
        {"hand-made row", [](Ledger& l) { l.add(txn("Shell", "Gas")); }, true},
        {"receipt-made row", [](Ledger& l) { l.add(txn("Shell", "Gas").from("receipt")); }, true},
        {"workbook row", [](Ledger& l) { l.add(txn("Shell", "Gas").from("workbook:Budget.xlsx")); },
         true},
        {"bank file row", [](Ledger& l) { l.add(txn("Shell", "Gas").from("chase:activity.csv")); },
         false},
        {"bank file row of legacy item provenance",
         [](Ledger& l) {
             // The source alone would keep this row out, as the case before shows, so the legacy
             // flag is what lets it teach.
             auto row = txn("Shell", "Gas").from("chase:activity.csv");
             row.legacy_item_provenance = true;
             l.add(row);
         },
         true},
        {"bank file row whose category the owner set",
         [](Ledger& l) {
             // The inner call adds the row and returns its id, which the event is then attached
             // to.
             l.event(l.add(txn("Shell", "Gas").from("csv:a.csv")), "category_manual");
         },
         true},
        {"bank file row merged with history",
         [](Ledger& l) {
             l.event(l.add(txn("Shell", "Gas").from("csv:a.csv")), "historical_import_merge");
         },
         true},
        {"bank file row overlapping a split",
         [](Ledger& l) {
             l.event(l.add(txn("Shell", "Gas").from("csv:a.csv")), "historical_split_overlap");
         },
         true},
        {"bank file row categorised by the categoriser",
         [](Ledger& l) {
             // The categoriser's own answers must not count as evidence, or one guess would
             // support the next.
             l.event(l.add(txn("Shell", "Gas").from("csv:a.csv")), "category_learned");
         },
         false},
        {"bank file row with another event",
         [](Ledger& l) { l.event(l.add(txn("Shell", "Gas").from("csv:a.csv")), "review_merge"); },
         false},
        {"hand-made row excluded from reports",
         [](Ledger& l) {
             auto row = txn("Shell", "Gas");
             row.excluded = true;
             l.add(row);
         },
         false},
        {"hand-made soft duplicate",
         [](Ledger& l) {
             auto row = txn("Shell", "Gas");
             // The row pointed to comes from a bank file and has no category, so it does not teach
             // either and the history stays empty.
             row.duplicate_of_id = l.add(txn("Shell").from("csv:a.csv"));
             l.add(row);
         },
         false},
        {"hand-made row in an inactive category",
         [](Ledger& l) {
             l.add(txn("Shell", "Old Gas"));
             // Runs after the insert because the category has to exist before it can be switched
             // off.
             l.db().execute("UPDATE categories SET active = 0 WHERE name = 'Old Gas'");
         },
         false},
        {"hand-made row without a category", [](Ledger& l) { l.add(txn("Shell")); }, false},
    };
    for (const auto& c : cases) {
        Ledger ledger;
        c.add(ledger);
        const auto categorizer = LearnedCategorizer::from_connection(ledger.db());
        // Checked apart from the suggestion, because an empty answer alone could also mean that
        // the row was loaded and no rule fired.
        EXPECT_EQ(categorizer.history_size(), c.teaches ? 1u : 0u) << "case: " << c.name;
        const auto got = categorizer.suggest(day_at(0), "Shell", -4217);
        // A row that teaches has the same merchant, day and amount as the input, so it is one
        // strong match at distance zero and scores 98.
        const std::optional<Expected> expected =
            c.teaches ? std::optional<Expected>(Expected{"Gas", 98, MATCHING, 1}) : std::nullopt;
        EXPECT_TRUE(same(got, expected)) << "case: " << c.name << ", got: " << describe(got);
    }
}

// Dates are checked in two places: suggest checks the incoming date, and from_connection checks
// the dates stored in the ledger.
TEST(CategorizerDates, UnreadableDatesAreValidationErrors) {
    Ledger ledger;
    ledger.add(txn("Shell", "Gas"));
    const auto categorizer = LearnedCategorizer::from_connection(ledger.db());
    // The list mixes days that do not exist with wrong forms: a missing zero, no separators,
    // slashes, year zero and a leading blank.
    for (const char* date :
         {"", "2024-02-30", "2024-2-03", "20240203", "2024/02/03", "0000-01-01", " 2024-02-03"}) {
        EXPECT_THROW(categorizer.suggest(date, "Shell", -4217), ValidationError)
            << "input: '" << date << "'";
    }
    // 2024 is a leap year, so this day exists, while February 30 above does not.
    EXPECT_NO_THROW(categorizer.suggest("2024-02-29", "Shell", -4217));

    ledger.db().execute("UPDATE transactions SET posted_date = '2024-13-01'");
    // A stored date in month 13 fails while the history is loaded, before anything is asked of the
    // categoriser.
    EXPECT_THROW(LearnedCategorizer::from_connection(ledger.db()), ValidationError);
}
