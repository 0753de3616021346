// The receipt line parser: line amounts, the merchant, the bottom-up date search, totals, both
// item layouts and the confidence caps.

#include "receipts/ocr/receipt_line_parser.hpp"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "ai/receipt_analysis_error.hpp"

using namespace quorvanta::receipts;
using nlohmann::json;

namespace {

// Gives every line the same confidence. Tests that need a weaker line change it afterwards or
// build the lines by hand.
std::vector<OcrLine> lines_of(std::initializer_list<const char*> texts, double confidence = 0.95) {
    std::vector<OcrLine> lines;
    for (const char* text : texts) lines.push_back({text, confidence});
    return lines;
}

json parsed(std::initializer_list<const char*> texts) {
    return parse_native_receipt_lines(lines_of(texts));
}

// The last amount on the line counts, so "12.34 5.00" gives 500. Common misreadings are accepted:
// the letter O as zero, and a comma or semicolon as the decimal point. A percent sign rules the
// number out even after a space, and seven digits before the point give nothing rather than a
// shortened amount.
TEST(LineAmount, ReadsTheLastTwoDecimalAmount) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {" .99", 99},
        {"TOTAL 12.34 5.00", 500},
        {"2O.OO", 2000},
        {"15.00%", std::nullopt},
        {"1234567.00", std::nullopt},
        {"$ 4,99 F", 499},
        {"SAVE 1.00 %", std::nullopt},
        {"ITEMS 3", std::nullopt},
        {";07", 7},
    };
    for (const auto& [line, cents] : cases) {
        EXPECT_EQ(_line_amount(line), cents) << "line: '" << line << "'";
    }
}

TEST(ParseNativeReceiptLines, NoTextAtAllIsRefused) {
    try {
        parse_native_receipt_lines(lines_of({"", "   ", "\t"}));
        // Reached only when the parser returns normally; without it, accepting blank lines would
        // pass unnoticed.
        ADD_FAILURE() << "accepted blank lines";
    } catch (const quorvanta::ai::ReceiptAnalysisError& e) {
        EXPECT_STREQ(e.what(), "On-device OCR did not find readable text.");
    }
}

// Searching upwards meets the return deadline before the purchase date, so lines about returns,
// rewards or validity must be skipped. Numeric dates are read month first, and 24 becomes 2024. A
// date that does not exist, such as February 30, gives null rather than a neighbouring day.
TEST(ParseNativeReceiptLines, TheDateIsSearchedFromTheBottomPastReturnAndRewardLines) {
    const std::pair<std::vector<OcrLine>, json> cases[] = {
        {lines_of({"SHOP", "03/04/24", "TOTAL 5.00", "RETURNS BY 04/03/24"}), "2024-03-04"},
        {lines_of({"SHOP", "March 5th, 2024"}), "2024-03-05"},
        {lines_of({"SHOP", "February 30, 2024"}), nullptr},
        {lines_of({"SHOP", "2024-01-02", "REWARDS EXPIRE 2025-01-01", "VALID THROUGH 12/31/25"}),
         "2024-01-02"},
        // An impossible first form moves on to the next form of the same line.
        {lines_of({"SHOP", "13/40/2024 2024-06-07"}), "2024-06-07"},
    };
    for (const auto& [lines, date] : cases) {
        const json draft = parse_native_receipt_lines(lines);
        EXPECT_EQ(draft["purchase_date"], date) << draft["raw_text"];
    }
    const json draft = parse_native_receipt_lines({{"SHOP", 0.9}, {"03/04/24", 0.99}});
    // The date line was read at 0.99 and the result is 0.88, so the date has its own ceiling.
    EXPECT_DOUBLE_EQ(draft["field_confidence"]["purchase_date"].get<double>(), 0.88);
}

// The first line that looks like a name wins. Street addresses, phone numbers, greetings, store
// number lines, lines with a date and very short texts are passed over, and a receipt with only
// prices has no merchant.
TEST(ParseNativeReceiptLines, TheMerchantSkipsAddressesPhonesAndHeaderLines) {
    const std::pair<std::vector<OcrLine>, json> cases[] = {
        {lines_of(
             {"123 MAIN ST", "555-123-4567", "THANK YOU", "Store #1234 WALMART", "CO-OP FOODS"}),
         "CO-OP FOODS"},
        {lines_of({"12", "AB", "03/04/24 SHOP", "Fresh Market"}), "Fresh Market"},
        {lines_of({"1.99", "2.50"}), nullptr},
    };
    for (const auto& [lines, merchant] : cases) {
        EXPECT_EQ(parse_native_receipt_lines(lines)["merchant"], merchant);
    }
}

TEST(ParseNativeReceiptLines, TotalsTakeANeighbouringPriceAndTheFirstTotalWins) {
    std::vector<OcrLine> lines = lines_of({"SHOP", "SUBTOTAL", "12.00", "TAX 0.96", "TOTAL 12.96",
                                           "BALANCE DUE 1.00", "TOTAL 99.99"});
    // SUBTOTAL has no amount of its own and takes the 12.00 below it. Lowering only that price
    // line shows that its confidence reaches the field, not just the label's 0.95.
    lines[2].confidence = 0.7;
    const json draft = parse_native_receipt_lines(lines);
    EXPECT_EQ(draft["subtotal_cents"], 1200);
    EXPECT_DOUBLE_EQ(draft["field_confidence"]["subtotal"].get<double>(), 0.7);
    EXPECT_EQ(draft["tax_cents"], 96);
    // The SUBTOTAL line comes earlier but must not be taken for the total, and the later balance
    // and second total do not replace 12.96.
    EXPECT_EQ(draft["total_cents"], 1296);
    EXPECT_EQ(draft["items"], json::array()) << "nothing lies above the summary";
}

// Here a name comes before its price. Quantities are in thousandths: 1.25 lb at 0.59 is 1250 and
// costs 0.7375, printed as 0.74. For APPLES the line total comes first, and 2 times 1.50 confirms
// 3.00. Two names followed by two prices pair up in order, and the 24 in "24PK" is not a quantity.
TEST(ParseNativeReceiptLines, DescriptionFirstItems) {
    struct Case {
        std::vector<OcrLine> lines;
        json items;  // name, quantity, unit price, line total per item
    };
    const Case cases[] = {
        {lines_of({"BANANAS", "1.25 lb @ 0.59 /lb 0.74"}),
         json::parse(R"([["BANANAS",1250,59,74]])")},
        {lines_of({"APPLES", "3.00", "2 x", "1.50"}), json::parse(R"([["APPLES",2000,150,300]])")},
        {lines_of({"WATER 24PK", "BOTTLE DEPOSIT", "4.99", "1.20"}),
         json::parse(R"([["WATER 24PK",1000,null,499],["BOTTLE DEPOSIT",1000,null,120]])")},
        // The quantity above the price, the unit price on it and the line total below.
        {lines_of({"LIMES", "4006381333931", "3 x", "0.50", "1.50"}),
         json::parse(R"([["LIMES",3000,50,150]])")},
        // A product code, a tax flag and a coupon line between the name and its price.
        {lines_of({"00012345 MILK 2% F", "COUPON 1.00", "3.49 F"}),
         json::parse(R"([["MILK 2%",1000,null,349]])")},
        // A name with no price before the next name is passed over.
        {lines_of({"GIFT WRAP", "BREAD", "2.50"}), json::parse(R"([["BREAD",1000,null,250]])")},
    };
    for (const Case& c : cases) {
        const json draft = parse_native_receipt_lines(c.lines);
        json got = json::array();
        for (const json& item : draft["items"]) {
            // Four values in braces are appended as one inner array, the same shape as the
            // expected JSON.
            got.push_back({item["name"], item["quantity_milli"], item["unit_price_cents"],
                           item["line_total_cents"]});
            EXPECT_FALSE(item.contains("category")) << "only department headings give categories";
        }
        EXPECT_EQ(got, c.items) << draft["raw_text"];
    }
}

// The receipt opens with a price, so each price belongs to the name after it: 3.49 goes to
// BANANAS, not 2.99. The department headings in between become categories, not items.
TEST(ParseNativeReceiptLines, PriceFirstItemsTakeTheirDepartmentsCategory) {
    const json draft = parsed({"3.49", "PRODUCE", "BANANAS", "2.99", "DAIRY", "MILK"});
    // Stops the test here on a wrong count, since the indexing below needs both items.
    ASSERT_EQ(draft["items"].size(), 2u);
    EXPECT_EQ(draft["items"][0]["name"], "BANANAS");
    EXPECT_EQ(draft["items"][0]["line_total_cents"], 349);
    EXPECT_EQ(draft["items"][1]["name"], "MILK");
    EXPECT_EQ(draft["items"][1]["line_total_cents"], 299);
    for (const json& item : draft["items"]) {
        EXPECT_EQ(item["category"], "Groceries");
        EXPECT_EQ(item["category_source"], "receipt department");
        EXPECT_DOUBLE_EQ(item["category_confidence"].get<double>(), 0.9);
    }
}

// The items add up to 10.00, and with 0.80 tax that equals the 10.80 total, so the subtotal can be
// filled in. The confidence limit marks it as derived rather than read.
TEST(ParseNativeReceiptLines, AMissingSubtotalOrTaxIsDerivedOnlyWhenTheSumsAgree) {
    const json derived =
        parsed({"SHOP", "BREAD", "4.00", "CHEESE", "6.00", "TAX 0.80", "TOTAL 10.80"});
    EXPECT_EQ(derived["subtotal_cents"], 1000);
    EXPECT_LE(derived["field_confidence"]["subtotal"].get<double>(), 0.8);

    // Total minus tax would give 10.00, but the only item is 4.00, so the subtotal stays null.
    const json mismatch = parsed({"SHOP", "BREAD", "4.00", "TAX 0.80", "TOTAL 10.80"});
    EXPECT_EQ(mismatch["subtotal_cents"], nullptr);

    // Subtotal and total are equal, which leaves a tax of zero rather than an unknown one.
    const json no_tax = parsed({"SHOP", "BREAD", "4.00", "SUBTOTAL 4.00", "TOTAL 4.00"});
    EXPECT_EQ(no_tax["tax_cents"], 0);
    EXPECT_LE(no_tax["field_confidence"]["tax"].get<double>(), 0.85);
}

// Every line is read at 1.0 and the sums agree, so the values below are the ceilings themselves.
// Raising one changes how close a clean scan can come to automatic approval.
TEST(ParseNativeReceiptLines, APerfectReceiptStaysBelowAutomaticApprovalConfidence) {
    const json draft = parse_native_receipt_lines(lines_of(
        {"FRESH MARKET", "03/04/2024", "BREAD", "2.50", "SUBTOTAL 2.50", "TAX 0.00", "TOTAL 2.50"},
        1.0));
    EXPECT_DOUBLE_EQ(draft["confidence"].get<double>(), 0.82);
    EXPECT_DOUBLE_EQ(draft["field_confidence"]["merchant"].get<double>(), 0.9);
    EXPECT_DOUBLE_EQ(draft["field_confidence"]["total"].get<double>(), 0.9);
    EXPECT_DOUBLE_EQ(draft["field_confidence"]["items"].get<double>(), 0.8);
    EXPECT_EQ(draft["currency"], "USD");
    EXPECT_EQ(draft["discount_cents"], nullptr);
    EXPECT_EQ(draft["category"], nullptr);

    // These lines contain text, so unlike blank ones they are not refused; the draft simply has no
    // confidence.
    const json nothing = parsed({"...", "12"});
    EXPECT_DOUBLE_EQ(nothing["confidence"].get<double>(), 0.0) << "no merchant, date or total";
}

}  // namespace
