/*
 * Exercises receipt item handling in two stages: the helpers that turn text into sizes, cents,
 * dates and CSV items, then the writer that stores items in a database. The fixture starts from
 * one receipt with no payment linked, and its tests write lines, then read back each line's price
 * status and reason. That state depends on the line and on its receipt, so whether the payment is
 * linked before or after the write decides which rules a test sees. Refused input is checked by
 * its exact message, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "receipts/price_eligibility.hpp"
#include "receipts/receipt_item_csv.hpp"
#include "receipts/receipt_item_writer.hpp"
#include "receipts/receipt_parsers.hpp"
#include "receipts/receipt_records.hpp"
#include "receipts/receipt_units.hpp"
#include "receipts_fixture.hpp"
#include "support/test_profile.hpp"

namespace quorvanta::receipts {
namespace {

using namespace testing_support;

// Returns the message of the ValidationError that f throws, or an empty string when f returns
// normally. Comparing with a non-empty message therefore also fails when nothing was thrown. An
// exception of another type passes through and fails the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

// Quantities are in thousandths of the unit: 2000 with "lb" is 2 lb, and 2 times 16 gives 32 oz.
// Weights are expected in oz and volumes in fl oz. A zero or missing quantity, or an empty unit,
// gives no value and the unit "item". The long expected values pin 28 significant digits, so
// changing a conversion factor or the precision shows up here.
TEST(ReceiptUnits, ComparableSizes) {
    struct Case {
        std::optional<std::int64_t> milli;
        std::optional<std::string> unit;
        ComparableSize expected;
    } cases[] = {
        {2000, "lb", {"32", "oz"}},
        {500000, "g", {"17.63698097479020645783790411", "oz"}},
        {1000, "gal", {"128", "fl oz"}},
        {1000, "kg", {"35.27396195", "oz"}},
        {750000, "ml", {"25.36051702638224787647039247", "fl oz"}},
        {1500, "Ounces", {"1.5", "oz"}},
        {1000, "fl oz", {"1", "fl oz"}},
        {2000, "pack", {"2", "pack"}},
        {0, "lb", {std::nullopt, "item"}},
        {std::nullopt, "lb", {std::nullopt, "item"}},
        {1000, "", {std::nullopt, "item"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_size(c.milli, c.unit), c.expected) << c.unit.value_or("-");
    }
    // Halves round away from zero, on the negative side too.
    EXPECT_EQ(decimal_round("2.5"), 3);
    EXPECT_EQ(decimal_round("-2.5"), -3);
    EXPECT_EQ(decimal_round("2.49"), 2);
}

TEST(ReceiptParsers, AmountsQuantitiesAndDates) {
    // The dollar sign, comma and outer spaces are dropped, and 1234.565 becomes 123456.5 cents,
    // which rounds up to 123457.
    EXPECT_EQ(parse_cents(" $1,234.565 ", true), 123457);
    EXPECT_EQ(parse_cents("", false), std::nullopt);
    // The second argument makes an amount required and the third lets zero through. A negative
    // amount is still refused with zero allowed, under the same message as zero.
    EXPECT_EQ(parse_cents("0", false, true), 0);
    EXPECT_EQ(refusal([] { parse_cents("", true); }), "An amount is required.");
    EXPECT_EQ(refusal([] { parse_cents("0", true); }),
              "Receipt amounts must be greater than zero.");
    EXPECT_EQ(refusal([] { parse_cents("-1", true, true); }),
              "Receipt amounts must be greater than zero.");
    EXPECT_EQ(refusal([] { parse_cents("abc", true); }),
              "Invalid amount 'abc': Receipt amount must be a valid number.");
    EXPECT_EQ(to_milli("1.5"), 1500);
    EXPECT_EQ(refusal([] { to_milli(""); }), "Quantity is required.");
    EXPECT_EQ(refusal([] { to_milli("0"); }), "Quantity must be greater than zero.");
    // 2024 is a leap year and 2023 is not, so the same day is accepted in one and refused in the
    // other.
    EXPECT_EQ(parse_purchase_date(" 2024-02-29 "), "2024-02-29");
    EXPECT_EQ(refusal([] { parse_purchase_date("2023-02-29"); }), "Enter a valid receipt date.");
}

TEST(ItemCsv, HeadersSynonymsAndRows) {
    // The byte order mark must be stripped, or the first header would not read as "Product".
    // Header case and padding are ignored, the quoted comma stays inside the name, and the row of
    // bare commas yields no item. Bread's blank quantity becomes "1".
    const auto items = parse_item_csv(
        "\xEF\xBB\xBF"
        "Product,Qty,Extended Price, Unit ,price\n"
        "\"Milk, 2%\",2,5.00,gal,2.50\n"
        ",,,,\n"
        "Bread,,3.00,,\n");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "Milk, 2%");
    EXPECT_EQ(items[0].quantity, "2");
    EXPECT_EQ(items[0].line_total, "5.00");
    EXPECT_EQ(items[0].size_unit, "gal");
    EXPECT_EQ(items[0].unit_price, "2.50");
    EXPECT_EQ(items[0].quantity_unit, "item");
    EXPECT_EQ(items[1].quantity, "1");
    // "Product Name" is not taken as the name column, so Milk is not found as a name. The row
    // number counts the header as row 1.
    EXPECT_EQ(refusal([] { parse_item_csv("Product Name,Qty,Extended Price\nMilk,1,2\n"); }),
              "Item CSV row 2 has no product name.");
    EXPECT_EQ(refusal([] { parse_item_csv(""); }), "Item CSV has no header row.");
    EXPECT_EQ(refusal([] { parse_item_csv("item,total\n,\n"); }),
              "Item CSV contains no item rows.");
    EXPECT_EQ(refusal([] { parse_item_csv("item\n\xFF\n"); }), "Item CSV must be UTF-8 encoded.");
}

// Each test gets its own profile and database. The profile is declared before the database because
// members are built in that order and destroyed in reverse, so the database handle goes first.
class ReceiptItems : public ::testing::Test {
protected:
    TestProfile profile;
    std::unique_ptr<Db> db = profile.db();
    std::int64_t receipt_id = 0;

    // The receipt is inserted with plain SQL and no transaction, so it starts unreconciled. Its id
    // must be read before another insert changes the last row id.
    void SetUp() override {
        db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename, merchant,
                          purchase_date, total_cents) VALUES ('r.png', 's', 'r.png', 'Corner Grocer',
                          '2024-03-05', 1000))sql");
        receipt_id = db->last_insert_rowid();
    }
    // Seeds a payment with the receipt's own amount, date and merchant, then links it. Call it
    // before writing lines when a test needs the line rules to decide the state on their own.
    void match_receipt() {
        const auto tx = seed_transaction(*db, -1000, "2024-03-05", "Corner Grocer");
        link_receipt(*db, receipt_id, tx, "manual_match", 100);
    }
    ItemInput line(std::string name, std::string total = "1.00") {
        ItemInput item;
        item.name = name;
        item.line_total = total;
        return item;
    }
    // Reads the first row with this name and dereferences it unchecked, so the name must exist and
    // should be unique within the test.
    PriceState state_of(const std::string& name) {
        const auto row = db->query_one(
            "SELECT price_status, price_review_reason FROM receipt_items "
            "WHERE raw_name = :n",
            {{":n", name}});
        return {row->text("price_status"), row->text("price_review_reason")};
    }
};

// The return value counts the lines written: 2 for the first import, then 0 when the same rows
// arrive with the same file hash.
TEST_F(ReceiptItems, ReimportingTheSameFileAddsNothing) {
    const std::string csv = "item,total\nMilk,2.00\nBread,3.00\n";
    EXPECT_EQ(
        add_receipt_items(*db, receipt_id, parse_item_csv(csv), false, "CSV", std::nullopt, "sha"),
        2);
    EXPECT_EQ(
        add_receipt_items(*db, receipt_id, parse_item_csv(csv), false, "CSV", std::nullopt, "sha"),
        0);
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM receipt_items").as_int(), 2);
    EXPECT_EQ(refusal([&] { add_receipt_items(*db, receipt_id, {line("Cake", "")}); }),
              "An amount is required.");
    ItemInput bad = line("Cake");
    bad.quantity_unit = "crate";
    EXPECT_EQ(refusal([&] { add_receipt_items(*db, receipt_id, {bad}); }),
              "Unsupported quantity unit 'crate'.");
    ItemInput transfer = line("Cake");
    transfer.category = "transfers";
    EXPECT_EQ(refusal([&] { add_receipt_items(*db, receipt_id, {transfer}); }),
              "Choose an active spending category for Cake.");
}

// When a line is written, a later rule overrides an earlier one. Apples has a unit without a value
// and also a low confidence, and the confidence reason is the one stored. The receipt is linked
// first so that a line no rule touches, such as Taxi fare, ends up included.
TEST_F(ReceiptItems, WrittenLinesTakeTheLastApplicableRule) {
    match_receipt();
    ItemInput partial = line("Flour");
    partial.size_value = "16";
    ItemInput pack = line("Yogurt");
    pack.size_value = "4";
    pack.size_unit = "Pack";
    ItemInput unsure = line("Cheese");
    // 84.5 percent is reported as 84, and the 83.5 percent below also as 84, which is rounding
    // halves to the even number. decimal_round would turn 84.5 into 85.
    unsure.confidence = 0.845;
    ItemInput unsure_size = line("Apples");
    unsure_size.size_unit = "lb";
    unsure_size.confidence = 0.835;
    ItemInput tax = line("State levy");
    tax.category = "TAX";
    // The levy is excluded by its category, and the deposit by its name despite the doubled space.
    // Taxi fare shows that merely starting with "Tax" is not enough.
    add_receipt_items(
        *db, receipt_id,
        {partial, pack, unsure, unsure_size, tax, line("Bottle  Deposit"), line("Taxi fare")});
    const std::string low84 =
        "The source rated this item at 84% confidence; confirm it before using its price.";
    EXPECT_EQ(state_of("Flour"), (PriceState{"review", partial_size_reason()}));
    EXPECT_EQ(state_of("Yogurt"), (PriceState{"review", unsupported_unit_reason("pack")}));
    EXPECT_EQ(state_of("Cheese"), (PriceState{"review", low84}));
    EXPECT_EQ(state_of("Apples"), (PriceState{"review", low84}));
    EXPECT_EQ(state_of("State levy").status, "excluded");
    EXPECT_EQ(state_of("Bottle  Deposit").status, "excluded");
    EXPECT_EQ(state_of("Taxi fare"), (PriceState{"included", ""}));
}

// Recomputing differs from writing in two ways: a receipt that is not included imposes its own
// reason on the line, and among line rules the first match wins. Apples therefore passes through
// three reasons: 50% confidence, unreconciled receipt, then partial size.
TEST_F(ReceiptItems, RecomputingAppliesLineRulesOnlyToAnIncludedReceiptFirstRuleFirst) {
    ItemInput unsure_size = line("Apples");
    unsure_size.size_unit = "lb";
    unsure_size.confidence = 0.5;
    add_receipt_items(*db, receipt_id, {unsure_size, line("Bread"), line("Tax")});
    // Written against an unreconciled receipt: the line rule replaced the receipt's reason.
    EXPECT_EQ(state_of("Apples").reason,
              "The source rated this item at 50% confidence; confirm it before using its price.");
    const PriceState unreconciled{"review", "Receipt is not reconciled to one counted payment."};
    EXPECT_EQ(state_of("Bread"), unreconciled);
    refresh_receipt_price_eligibility(*db, receipt_id);
    EXPECT_EQ(state_of("Apples"), unreconciled);  // receipt-level state wins when not included
    EXPECT_EQ(state_of("Tax").status, "excluded");
    db->execute(
        "UPDATE receipt_items SET price_status = 'excluded', price_status_source = 'manual' "
        "WHERE raw_name = 'Bread'");
    // No explicit refresh follows, so linking the payment must itself bring the line states up to
    // date.
    match_receipt();
    EXPECT_EQ(state_of("Apples"), (PriceState{"review", partial_size_reason()}));  // first rule
    EXPECT_EQ(state_of("Bread").status, "excluded");  // the owner's choice stays
    EXPECT_GE(
        db->scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'automatic_eligibility_changed'")
            .as_int(),
        1);
}

TEST_F(ReceiptItems, ForeignCurrencyAndSecondReceiptOfAPaymentWaitForReview) {
    match_receipt();
    add_receipt_items(*db, receipt_id, {line("Bread")});
    EXPECT_EQ(state_of("Bread").status, "included");
    const auto tx =
        db->scalar("SELECT transaction_id FROM receipts WHERE id = :id", {{":id", receipt_id}});
    db->execute(R"sql(INSERT INTO receipts (file_path, file_sha256, original_filename, merchant,
                      purchase_date, total_cents, currency, transaction_id, status)
                      VALUES ('s.png', 't', 's.png', 'M', '2024-03-05', 1000, 'CAD', :tx, 'matched'))sql",
                {{":tx", tx}});
    const auto second = db->last_insert_rowid();
    add_receipt_items(*db, second, {line("Butter")});
    // This receipt is both in CAD and the second one on the payment. The currency reason is
    // reported first, and the other appears only once the currency is USD.
    EXPECT_EQ(state_of("Butter"), (PriceState{"review", "Receipt currency is CAD, not USD."}));
    db->execute("UPDATE receipts SET currency = 'USD' WHERE id = :id", {{":id", second}});
    // The currency was changed with plain SQL, so the stored state has to be recomputed before it
    // is read.
    refresh_receipt_price_eligibility(*db, second);
    EXPECT_EQ(state_of("Butter").reason,
              "Receipt #" + std::to_string(receipt_id) +
                  " already supplies price observations for this payment.");
}

TEST_F(ReceiptItems, CatalogSizeIsInheritedAndReplaceIsRefusedWhileASplitUsesALine) {
    ItemInput sized = line("Rice");
    sized.size_value = "2";
    sized.size_unit = "LB";
    // The order matters: the first Rice line carries the size, and the second, with none, picks it
    // up within the same call. The unit is stored in lower case.
    add_receipt_items(*db, receipt_id, {sized, line("Rice")});
    const auto rows = db->query("SELECT * FROM receipt_items ORDER BY id");
    EXPECT_EQ(rows[0].text("effective_size_source"), "explicit");
    EXPECT_EQ(rows[1].text("effective_size_source"), "catalog");
    EXPECT_EQ(rows[1].integer("effective_size_value_milli"), 2000);
    EXPECT_EQ(rows[1].text("effective_size_unit"), "lb");

    const auto tx = seed_transaction(*db, -1000, "2024-03-05", "Corner Grocer");
    db->execute(R"sql(INSERT INTO transaction_splits (transaction_id, category_id, amount_cents,
                      receipt_item_id) VALUES (:tx, (SELECT id FROM categories WHERE name = 'Groceries'),
                      -1000, :item))sql",
                {{":tx", tx}, {":item", rows[0].integer("id")}});
    // The last argument asks for the existing lines to be replaced. The split refers to one of
    // them by id, so the whole call is refused.
    EXPECT_EQ(refusal([&] { add_receipt_items(*db, receipt_id, {line("Oats")}, true); }),
              "Receipt items are linked to transaction splits. Update or remove those split links "
              "before replacing the item evidence.");
    // Still two rows: the old lines were not deleted and Oats was not added.
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM receipt_items").as_int(), 2);
}

}  // namespace
}  // namespace quorvanta::receipts
