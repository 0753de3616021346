/*
 * Checks which category a learned categorizer suggests for a receipt item, judging from items
 * saved earlier. The cases sit in tables: a helper gives each one a fresh ledger, lets its seed
 * write receipts and items, builds the categorizer on that database, asks once and compares the
 * answers. Exact history of the item's name is tried first, and similar items at a similar
 * merchant answer when that gives nothing reliable. An expected answer holds the category, a
 * score, the method and the number of items behind it; nullopt stands for no suggestion.
 */
#include "ledger/categories/receipt_item_categorizer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "ledger/categories/categorizer_fixtures.hpp"

using namespace quorvanta;
using namespace quorvanta::ledger;
using namespace quorvanta::testing_support;

namespace {

const std::string EXACT(METHOD_EXACT_ITEM_HISTORY);
const std::string SIMILAR(METHOD_MERCHANT_AND_SIMILAR_ITEM_HISTORY);

// An empty normalized_name leaves the lookup to item_name, and an empty merchant rules out similar
// items.
struct ItemQuery {
    std::string item_name;
    std::string normalized_name;
    std::string merchant;
};

struct ItemCase {
    std::string name;
    // A function rather than data, because the ledger it fills does not exist until the case runs.
    std::function<void(Ledger&)> seed;
    ItemQuery query;
    std::optional<Expected> expected;
};

void expect_item_suggestions(const std::vector<ItemCase>& cases) {
    for (const auto& c : cases) {
        Ledger ledger;
        // Seeding comes before the categorizer is built, so the history is complete whether it is
        // read at construction or in suggest().
        c.seed(ledger);
        const auto categorizer = LearnedReceiptItemCategorizer::from_connection(ledger.db());
        const auto got =
            categorizer.suggest(c.query.item_name, c.query.normalized_name, c.query.merchant);
        EXPECT_TRUE(same(got, c.expected))
            << "case: " << c.name << "\n  input: " << c.query.item_name << " | "
            << c.query.normalized_name << " | " << c.query.merchant << "\n  got: " << describe(got)
            << "\n  expected: " << describe(c.expected);
    }
}

/// `n` items of one name, category and source on one receipt of `merchant`.
std::function<void(Ledger&)> items(int n, std::string name, std::string category,
                                   std::string source = "", std::string merchant = "Kroger") {
    // Captures by value, since the arguments of items() are gone by the time the seed runs. The
    // receipt is made inside, so the n items share one receipt of the ledger passed in.
    return [=](Ledger& l) {
        const auto receipt = l.receipt(merchant);
        for (int i = 0; i < n; ++i) l.item(receipt, name, category, source);
    };
}

// Runs a before b on the same ledger. Two items() seeds therefore write two receipts, whose items
// count as one history.
std::function<void(Ledger&)> both(std::function<void(Ledger&)> a, std::function<void(Ledger&)> b) {
    return [=](Ledger& l) {
        a(l);
        b(l);
    };
}

}  // namespace

// An item saved by hand weighs four and a plain one weighs one; a total weight of one is too
// little to answer. The winner's share becomes the score, so 9 of 10 gives 90, while 49 of 50
// would give 98 and is cut to 95. A unanimous history scores 98. The last number counts items, not
// weight: four to one in weight is still 2 items.
TEST(ReceiptItemCategorizer, ExactItemHistoryNeedsAReliableConsensus) {
    // With no merchant the similar-item method cannot step in, so these results come from exact
    // history alone.
    const ItemQuery bananas{"bananas", "", ""};
    expect_item_suggestions({
        {"one item saved by hand", items(1, "bananas", "Groceries", "manual"), bananas,
         Expected{"Groceries", 98, EXACT, 1}},
        {"one item from the reader is not reliable",
         items(1, "bananas", "Groceries", "receipt reader"), bananas, std::nullopt},
        {"two reader items agree", items(2, "bananas", "Groceries", "receipt reader"), bananas,
         Expected{"Groceries", 98, EXACT, 2}},
        {"markers are found in any letter case",
         both(items(1, "bananas", "Groceries", "Owner REVIEWED"),
              items(1, "bananas", "Groceries", "Saved Item Split")),
         bananas, Expected{"Groceries", 98, EXACT, 2}},
        {"an owner's item weighs four: share 0.8, lead 3",
         both(items(1, "bananas", "Groceries", "manual"), items(1, "bananas", "Home")), bananas,
         Expected{"Groceries", 80, EXACT, 2}},
        {"three to one is a share of 0.75",
         both(items(3, "bananas", "Groceries"), items(1, "bananas", "Home")), bananas,
         std::nullopt},
        {"nine to one", both(items(9, "bananas", "Groceries"), items(1, "bananas", "Home")),
         bananas, Expected{"Groceries", 90, EXACT, 10}},
        {"a mixed history is capped at 95",
         both(items(49, "bananas", "Groceries"), items(1, "bananas", "Home")), bananas,
         Expected{"Groceries", 95, EXACT, 50}},
        {"items in Transfers are not history", items(2, "bananas", "Transfers", "manual"), bananas,
         std::nullopt},
        {"items in an inactive category are not history",
         [](Ledger& l) {
             // The items must be seeded first, since the update below reaches only category rows
             // that already exist.
             items(2, "bananas", "Old Groceries", "manual")(l);
             l.db().execute("UPDATE categories SET active = 0 WHERE name = 'Old Groceries'");
         },
         bananas, std::nullopt},
        {"items without a category are not history",
         [](Ledger& l) { l.item(l.receipt("Kroger"), "bananas", std::nullopt, "manual"); }, bananas,
         std::nullopt},
    });
}

// The lookup key is an active product's canonical name if an alias matches, else the normalised
// name, else the letter, digit and percent runs of the raw name: "2% Milk, 1 GAL!" becomes "2%
// milk 1 gal".
TEST(ReceiptItemCategorizer, ItemsAreLookedUpByAliasNormalisedNameOrNameRuns) {
    // The lambdas below hold this by reference, which works because the seeds run before the test
    // body ends.
    const auto saved_bananas = items(1, "bananas", "Groceries", "manual");
    expect_item_suggestions({
        {"a name without alias or normalised name is looked up by its runs",
         items(1, "organic bananas", "Groceries", "manual"),
         {"Organic Bananas", "", ""},
         Expected{"Groceries", 98, EXACT, 1}},
        {"runs keep digits and percent signs",
         items(1, "2% milk 1 gal", "Groceries", "manual"),
         {"2% Milk, 1 GAL!", "", ""},
         Expected{"Groceries", 98, EXACT, 1}},
        {"the normalised name is trimmed and case-folded",
         items(1, "organic bananas", "Groceries", "manual"),
         {"ORG BAN", "  Organic Bananas ", ""},
         Expected{"Groceries", 98, EXACT, 1}},
        {"an alias of an active product names its canonical name",
         [&](Ledger& l) {
             // The alias matches despite spaces and letter case, and wins over the normalised
             // name, which would find nothing.
             saved_bananas(l);
             l.alias("BANANAS 3LB", l.product("bananas"));
         },
         {" bananas 3lb ", "something else", ""},
         Expected{"Groceries", 98, EXACT, 1}},
        {"an alias of an inactive product is ignored",
         [&](Ledger& l) {
             // With the alias out of play the query stays "yellow fruit", for which no item is
             // saved.
             saved_bananas(l);
             l.alias("yellow fruit", l.product("bananas", /*active=*/false));
         },
         {"yellow fruit", "", ""},
         std::nullopt},
        {"a history item is known by its product's canonical name",
         [](Ledger& l) {
             // The stored item name differs from the query, so the match can come only from the
             // linked product.
             l.item(l.receipt("Kroger"), "bnnas", "Groceries", "manual", l.product("bananas"));
         },
         {"bananas", "", ""},
         Expected{"Groceries", 98, EXACT, 1}},
        {"product names are compared as they are",
         [](Ledger& l) {
             // The item's own name equals the query, yet the product's name replaces it, and the
             // capital B then prevents a match.
             l.item(l.receipt("Kroger"), "bananas", "Groceries", "manual", l.product("Bananas"));
         },
         {"bananas", "", ""},
         std::nullopt},
    });
}

// Similarity is twice the matching characters over the combined length. Red grapes and green
// grapes share 9 characters, so 18/22 = 0.82; kroger and krogr give 10/11 = 0.91, chipotel and
// chipotle 14/16 = 0.875. A product at exactly 0.8 passes, as walgreen co and walgreens do with
// 16/20. Whole milk inside whole milk gallon is just 20/27 = 0.74. A unanimous history scores 92;
// 19 of 20 would be 95 and is cut to 90.
TEST(ReceiptItemCategorizer, SimilarItemsAtASimilarMerchantAnswerWhenExactHistoryDoesNot) {
    expect_item_suggestions({
        {"merchant 0.91 and product 0.82",
         items(2, "red grapes", "Groceries"),
         {"Green Grapes", "", "KROGR #12"},
         Expected{"Groceries", 92, SIMILAR, 2}},
        {"merchant similarity just below 0.9",
         items(2, "red grapes", "Groceries", "", "Chipotel"),
         {"green grapes", "", "Chipotle"},
         std::nullopt},
        {"product similarity of exactly 0.8",
         items(2, "walgreen co", "Health"),
         {"walgreens", "", "Kroger"},
         Expected{"Health", 92, SIMILAR, 2}},
        {"product similarity just below 0.8",
         items(2, "costco whsle", "Groceries"),
         {"costco wholesale", "", "Kroger"},
         std::nullopt},
        {"no containment rule for products",
         items(2, "whole milk", "Groceries"),
         {"whole milk gallon", "", "Kroger"},
         std::nullopt},
        {"no merchant, no similar items",
         items(2, "red grapes", "Groceries"),
         {"green grapes", "", ""},
         std::nullopt},
        {"receipts without a merchant give no similar items",
         [](Ledger& l) {
             // Two agreeing items would be enough evidence, so the missing merchant is what rules
             // them out.
             const auto receipt = l.receipt(std::nullopt);
             l.item(receipt, "red grapes", "Groceries");
             l.item(receipt, "red grapes", "Groceries");
         },
         {"green grapes", "", "Kroger"},
         std::nullopt},
        {"a mixed history is capped at 90",
         both(items(19, "red grapes", "Groceries"), items(1, "red grapes", "Home")),
         {"green grapes", "", "Kroger"},
         Expected{"Groceries", 90, SIMILAR, 20}},
        {"an unreliable exact item leaves it to similar items, itself included",
         both(items(1, "bananas", "Groceries", "receipt reader"), items(1, "banana", "Groceries")),
         {"bananas", "", "Kroger"},
         Expected{"Groceries", 92, SIMILAR, 2}},
        {"a reliable exact answer comes first",
         both(items(1, "bananas", "Home", "manual"), items(3, "banana", "Groceries")),
         {"bananas", "", "Kroger"},
         Expected{"Home", 98, EXACT, 1}},
    });
}
