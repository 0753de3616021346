// Receipt splits: exact cent allocation, the owner's item breakdown, the complete item-category
// split, the note-based split preview and the item split editor.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "receipts/receipt_item_writer.hpp"
#include "receipts/receipt_records.hpp"
#include "receipts/splits/receipt_item_split.hpp"
#include "receipts/splits/split_preview.hpp"
#include "receipts/splits/weighted_cents.hpp"
#include "receipts_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using Cents = std::vector<std::int64_t>;

// Each weight first gets the whole cents of its share; the cents left over go one at a time to the
// largest remainders. The parts therefore add up to the total exactly.
TEST(AllocateWeightedCents, LargestRemaindersWithTheEarlierWeightWinningTies) {
    // Two of these weights still add up to less than INT64_MAX, while a total multiplied by one of
    // them does not fit in 64 bits.
    const std::int64_t big = INT64_MAX / 3;
    // Traced for 1000 over {1, 1, 1}: each share is 333 with remainder 1, and the one cent left
    // goes to the first. For 2 over {1, 1, 1} the whole shares are 0 and the first two get a cent
    // each, so a part can end up as zero.
    const struct {
        std::int64_t total;
        Cents weights, expected;
    } cases[] = {
        {1000, {1, 1, 1}, {334, 333, 333}},
        {1000, {300, 300, 300}, {334, 333, 333}},
        {1001, {5000, 5000}, {501, 500}},
        {2, {1, 1, 1}, {1, 1, 0}},
        {10, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {7, {3, 5}, {3, 4}},                    // remainders 5 and 3 of 8: the larger wins
        {100, {1, 3, 1, 3}, {13, 38, 12, 37}},  // four equal remainders: the earlier two win
        // Products beyond 64 bits stay exact.
        {INT64_MAX / 2, {big, big}, {INT64_MAX / 4 + 1, INT64_MAX / 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_allocate_weighted_cents(c.total, c.weights), c.expected)
            << c.total << " over " << nlohmann::json(c.weights).dump();
    }
    // A zero or negative total, no weights at all, and a single zero weight among valid ones are
    // refused alike, with a sentence worded for the receipt page.
    for (const auto& [total, weights] :
         std::vector<std::pair<std::int64_t, Cents>>{{0, {1}}, {-5, {1}}, {10, {}}, {10, {1, 0}}}) {
        EXPECT_EQ(refusal([&] { _allocate_weighted_cents(total, weights); }),
                  "Receipt items need positive prices before they can be split.")
            << total;
    }
}

// Calls the split functions directly on one database handle, without HTTP requests, and reads the
// results back through the same handle.
class ReceiptSplits : public ::testing::Test {
protected:
    TestProfile profile;
    std::unique_ptr<Db> db = profile.db();

    std::int64_t category(const std::string& name) {
        return db->scalar("SELECT id FROM categories WHERE name = :n", {{":n", name}}).as_int();
    }

    /// A receipt linked to a payment of `amount_cents` with priced lines (name, cents, category).
    std::int64_t linked_receipt(
        std::int64_t amount_cents,
        const std::vector<std::tuple<std::string, std::string, std::string>>& lines) {
        // Inserted directly, without storing a file. The receipt total is the payment's amount
        // without its sign, so refunds and purchases both get a positive total.
        db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename, merchant,
                          purchase_date, total_cents) VALUES ('r.png', 'r', 'r.png', 'Aldi',
                          '2024-03-05', :t))sql",
                    {{":t", amount_cents < 0 ? -amount_cents : amount_cents}});
        // Has to be read before the payment is seeded, because that insert would replace the last
        // row id.
        const std::int64_t receipt = db->last_insert_rowid();
        const std::int64_t tx = seed_transaction(*db, amount_cents, "2024-03-05", "Aldi");
        link_receipt(*db, receipt, tx, "manual_match", 100);
        std::vector<ItemInput> items;
        for (const auto& [name, total, cat] : lines) {
            ItemInput item;
            item.name = name;
            item.line_total = total;
            // An empty name leaves the category unset, which is how a test asks for an
            // uncategorised line.
            if (!cat.empty()) item.category = cat;
            items.push_back(item);
        }
        add_receipt_items(*db, receipt, items);
        return receipt;
    }
    // Returns the ids in the order `priced_receipt_lines` gives them, which is the order
    // `save_receipt_item_breakdown` expects back.
    std::vector<std::int64_t> line_ids(std::int64_t receipt) {
        std::vector<std::int64_t> ids;
        for (const Row& row : priced_receipt_lines(*db, receipt)) ids.push_back(row.integer("id"));
        return ids;
    }
    // Sorted by id, so the parts come in the order they were written and can be compared position
    // by position.
    Cents split_amounts() {
        Cents out;
        for (const Row& row :
             db->query("SELECT amount_cents FROM transaction_splits ORDER BY id")) {
            out.push_back(row.integer("amount_cents"));
        }
        return out;
    }
};

// The item prices add up to 900 cents but the payment is 1000, so they act as weights: three equal
// lines give 334, 333 and 333, and the first line gets the odd cent.
TEST_F(ReceiptSplits, AReviewedDraftWithTwoOrMoreCategoriesBecomesThePaymentSplit) {
    const auto receipt = linked_receipt(
        -1000, {{"Milk", "3.00", "Groceries"}, {"Soap", "3.00", "Home"}, {"Card", "3.00", "Gift"}});
    const auto split = _apply_complete_receipt_item_split(*db, receipt, "Reviewed receipt draft");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->item_count, 3);
    EXPECT_EQ(split->category_count, 3);
    // The details show amounts without the sign, while the stored split below is negative like the
    // payment.
    EXPECT_EQ(split->details, "Groceries $3.34, Home $3.33, Gift $3.33");
    EXPECT_THAT(split_amounts(), ElementsAre(-334, -333, -333));
    EXPECT_EQ(db->scalar("SELECT details FROM reconciliation_events WHERE action = "
                         "'receipt_item_categories_applied'")
                  .as_text(),
              "Reviewed receipt draft: Groceries $3.34, Home $3.33, Gift $3.33");
    // A payment that already has splits does not qualify again.
    EXPECT_FALSE(_apply_complete_receipt_item_split(*db, receipt, "Reviewed receipt draft"));
}

TEST_F(ReceiptSplits, NoCompleteSplitWhenALineIsUncategorisedOrAllShareOneCategory) {
    const auto uncategorised =
        linked_receipt(-1000, {{"Milk", "5.00", "Groceries"}, {"Soap", "5.00", ""}});
    EXPECT_FALSE(_apply_complete_receipt_item_split(*db, uncategorised, "t"));
    // Gives both lines the same category. Now no line is uncategorised, and the split is still
    // declined because it would have only one part.
    db->execute("UPDATE receipt_items SET category_id = :c", {{":c", category("Groceries")}});
    EXPECT_FALSE(_apply_complete_receipt_item_split(*db, uncategorised, "t"));
    EXPECT_TRUE(split_amounts().empty());
}

TEST_F(ReceiptSplits, TheOwnersBreakdownAllocatesWithThePaymentsSignAndRefusesStaleForms) {
    // A refund is a positive payment, so the saved parts have to be positive as well.
    const auto refund = linked_receipt(2000, {{"Shirt", "15.00", ""}, {"Socks", "5.00", ""}});
    const auto ids = line_ids(refund);
    const std::int64_t clothes = category("Clothes");
    const std::int64_t gift = category("Gift");
    // The line ids must be exactly the current priced lines in their current order, with one
    // category for each. Reversed ids, a missing line and a missing category all read as a stale
    // form; the category rules apply to forms that match.
    const struct {
        std::vector<std::int64_t> lines, categories;
        const char* sentence;
    } refused[] = {
        {{ids[1], ids[0]},
         {clothes, gift},
         "The receipt items changed; reload the page and try again."},
        {{ids[0]}, {clothes}, "The receipt items changed; reload the page and try again."},
        {ids, {clothes}, "The receipt items changed; reload the page and try again."},
        {ids, {clothes, clothes}, "Choose at least two categories for an item breakdown."},
        {ids,
         {clothes, category("Transfers")},
         "Choose an active spending category for every item."},
    };
    // The refusals must leave nothing behind, since the valid save afterwards works on the same
    // receipt and the split is expected to have just two parts.
    for (const auto& c : refused) {
        EXPECT_EQ(refusal([&] { save_receipt_item_breakdown(*db, refund, c.lines, c.categories); }),
                  c.sentence);
    }
    save_receipt_item_breakdown(*db, refund, ids, {clothes, gift});
    // 2000 cents over weights 1500 and 500 comes out even, so each part equals its line's price.
    EXPECT_THAT(split_amounts(), ElementsAre(1500, 500));
    EXPECT_EQ(
        db->scalar("SELECT category_source FROM receipt_items WHERE id = :id", {{":id", ids[1]}})
            .as_text(),
        "manual item split");
    EXPECT_EQ(db->scalar("SELECT details FROM reconciliation_events WHERE action = "
                         "'receipt_item_split_saved'")
                  .as_text(),
              "Clothes $15.00, Gift $5.00");

    // A line added elsewhere makes the submitted form stale.
    ItemInput extra;
    extra.name = "Belt";
    extra.line_total = "4.00";
    add_receipt_items(*db, refund, {extra});
    // The two ids were valid a moment ago, but the receipt now has three priced lines, so the old
    // form no longer covers them all.
    EXPECT_EQ(refusal([&] {
                  save_receipt_item_breakdown(*db, refund, ids, {clothes, gift});
              }),
              "The receipt items changed; reload the page and try again.");
}

// One cent over two equal weights gives 1 and 0. The allocation itself is valid; it is the rule
// against zero parts that stops the save.
TEST_F(ReceiptSplits, ATinyTotalLeavesAZeroPartThatTheSplitRulesRefuse) {
    const auto receipt = linked_receipt(-1, {{"A", "1.00", ""}, {"B", "1.00", ""}});
    EXPECT_EQ(refusal([&] {
                  save_receipt_item_breakdown(*db, receipt, line_ids(receipt),
                                              {category("Groceries"), category("Home")});
              }),
              "A split transaction needs at least two non-zero allocations.");
}

// Builds one suggested split. `share` is in basis points, 5000 being half; `indexes` are
// zero-based positions in the receipt's items; a `subtotal` left at 0 gives the preview no price
// to weigh by.
nlohmann::json suggestion(const char* category, std::int64_t share, nlohmann::json indexes,
                          std::int64_t subtotal = 0) {
    return {{"category", category},
            {"share_basis_points", share},
            {"item_indexes", std::move(indexes)},
            {"item_subtotal_cents", subtotal},
            {"note", std::string("for ") + category}};
}

// The preview comes back as a JSON object when the suggestions can be turned into exact amounts,
// and as null otherwise.
TEST(ReceiptSplitPreview, ExactAmountsThatAddUpToThePayment) {
    // An odd number of cents, so that two equal shares cannot come out even: 1001 gives 501 and
    // 500.
    const LinkedPayment payment{.id = 1, .amount_cents = -1001};
    const auto preview = [&](nlohmann::json suggestions,
                             nlohmann::json items = nlohmann::json::array()) {
        return _receipt_split_preview(payment,
                                      {{"suggested_splits", std::move(suggestions)},
                                       {"items", std::move(items)},
                                       {"split_confidence", 1.4},
                                       {"split_reason", "because"}},
                                      "", std::nullopt, {});
    };
    // Equal shares without price weights: the first gets the rounded-up half.
    auto equal = preview({suggestion("Eating Out", 5000, {}), suggestion("Gift", 5000, {})});
    ASSERT_TRUE(equal.is_object());
    EXPECT_EQ(equal["allocations"][0]["amount_cents"], 501);
    EXPECT_EQ(equal["allocations"][1]["amount_cents"], 500);
    EXPECT_EQ(equal["allocations"][1]["signed_amount_cents"], -500);
    // The helper passes a confidence of 1.4, which is capped at 1.
    EXPECT_EQ(equal["confidence"], 1.0);
    EXPECT_EQ(equal["source"], "receipt note");

    // Price weights with every item named once: the total is allocated over the items.
    auto exact = preview(
        {suggestion("Eating Out", 7500, {0, 2}, 800), suggestion("Gift", 2500, {1}, 200)},
        {{{"line_total_cents", 300}}, {{"line_total_cents", 200}}, {{"line_total_cents", 500}}});
    // Weighted by price, 1001 gives 300.3, 200.2 and 500.5. The whole cents add up to 1000, and
    // the cent left goes to the third item: 300 + 501 = 801 for Eating Out. The stated share of
    // 7500 would have given about 751, so this also shows that prices win over shares.
    ASSERT_TRUE(exact.is_object());
    EXPECT_EQ(exact["allocations"][0]["amount_cents"], 801);  // 300.3 + 500.5 from 1001
    EXPECT_EQ(exact["allocations"][1]["amount_cents"], 200);

    // Shares of 6000 and 3000 leave a tenth of the payment unassigned, so there is no preview.
    EXPECT_TRUE(
        preview({suggestion("Eating Out", 6000, {}), suggestion("Gift", 3000, {})}).is_null());
    // A single suggestion covers the whole payment but divides nothing.
    EXPECT_TRUE(preview({suggestion("Eating Out", 10000, {})}).is_null());
    // These shares add up to 10000, so checking the sum alone would accept them; each one also has
    // to lie in range.
    EXPECT_TRUE(
        preview({suggestion("Eating Out", 10001, {}), suggestion("Gift", -1, {})}).is_null());
    EXPECT_TRUE(preview({suggestion("", 5000, {}), suggestion("Gift", 5000, {})}).is_null());
    EXPECT_TRUE(_receipt_split_preview(std::nullopt,
                                       {{"suggested_splits", nlohmann::json::array()}}, "",
                                       std::nullopt, {})
                    .is_null());
}

TEST_F(ReceiptSplits, TheEditorPrefersExistingSplitsThenLineCategoriesThenSuggestions) {
    const auto receipt = linked_receipt(-1000, {{"Milk", "3.00", "Groceries"},
                                                {"Free bag", "1.00", ""},
                                                {"Card", "3.00", ""},
                                                {"Soap", "3.00", ""}});
    // The free line stays in the receipt but has no price to weigh by, so the editor counts it as
    // ignored and gives it no row.
    db->execute("UPDATE receipt_items SET line_total_cents = 0 WHERE raw_name = 'Free bag'");
    std::vector<Row> lines =
        db->query(R"sql(SELECT i.*, c.name AS category_name FROM receipt_items i
        LEFT JOIN categories c ON c.id = i.category_id ORDER BY i.id)sql");
    // Positions count every line, the free bag included: index 2 is Card, although Card is only
    // the second row of the editor.
    const nlohmann::json preview = {
        {"allocations", {{{"category", "Gift"}, {"item_indexes", {2}}}}}};
    const std::vector<std::string> categories = {"Groceries", "Gift", "Home"};
    auto payment = linked_payment(*db, receipt);
    const auto editor = _receipt_item_split_editor(payment, lines, preview, categories, {});
    ASSERT_TRUE(editor.is_object());
    EXPECT_EQ(editor["ignored_item_count"], 1);
    EXPECT_EQ(editor["has_existing"], false);
    ASSERT_EQ(editor["rows"].size(), 3u);
    EXPECT_EQ(editor["rows"][0]["selected_category"], "Groceries");
    EXPECT_EQ(editor["rows"][1]["selected_category"], "Gift");  // the suggestion at position 2
    // Soap has neither a category of its own nor a suggestion, so the choice is left open for the
    // owner.
    EXPECT_EQ(editor["rows"][2]["selected_category"], "");
    // The three priced lines at 300 cents each share 1000 cents, and the first gets the odd one.
    EXPECT_EQ(editor["rows"][0]["amount_cents"], 334);

    // Changes only the copy in memory. A payment reported as a transfer gets no editor, even with
    // the same lines and suggestions.
    payment->reporting_kind = "transfer";
    EXPECT_TRUE(_receipt_item_split_editor(payment, lines, preview, categories, {}).is_null());
}

}  // namespace
}  // namespace quorvanta::receipts
