// The canonical receipt draft: value readers and normalisation.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "receipts/drafts/draft_normalize.hpp"
#include "receipts/drafts/draft_values.hpp"

namespace quorvanta::receipts {
namespace {

using nlohmann::json;

// Pins how loosely typed reader output becomes the canonical receipt draft. The first tests call
// the value readers directly with JSON of mixed types and check what is converted, clamped or
// turned down; the later ones pass whole drafts through normalize_draft and read the resulting
// members. An unusable scalar ends as null, zero or a default instead of an exception, while a
// top-level value that is not an object is refused. Lists are cut to a fixed number of entries
// before unusable entries are dropped, which decides several of the expected counts.
TEST(DraftValues, WholeNumbers) {
    // Text must be a whole integer after trimming and an optional sign, so "1.5" is turned down
    // although the JSON number 12.9 is truncated to 12. "-0" passes because its value is zero. The
    // upper bound is the signed 64-bit maximum: the text for INT64_MAX is read, one more gives
    // nullopt, and so do 18446744073709551615 and 1e19 instead of wrapping or saturating.
    const std::pair<json, std::optional<std::int64_t>> cases[] = {
        {json(1250), 1250},
        {json(12.9), 12},
        {json(" +42 "), 42},
        {json("-0"), 0},
        {json(true), 1},
        {json(false), 0},
        {json(-1), std::nullopt},
        {json("-5"), std::nullopt},
        {json("1.5"), std::nullopt},
        {json("12abc"), std::nullopt},
        {json(""), std::nullopt},
        {json(nullptr), std::nullopt},
        {json("9223372036854775807"), INT64_MAX},
        {json("9223372036854775808"), std::nullopt},
        {json(18446744073709551615ull), std::nullopt},
        {json(1e19), std::nullopt},
        {json::array({1}), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(_nonnegative_int(value), expected) << value.dump();
    }
}

TEST(DraftValues, QuantitiesAndSizes) {
    // Quantities are held in thousandths, so "1.5" gives 1500. An absent, null or empty decimal
    // lets the milli member be read, but a decimal that is present and unusable, such as "abc",
    // goes straight to the default of 1000. Zero and negative quantities take the default too.
    struct Case {
        json item;
        std::optional<std::int64_t> quantity;
    } cases[] = {
        {{{"quantity", "1.5"}}, 1500},
        {{{"quantity", 2.0005}}, 2001},  // halves away from zero
        {{{"quantity", 0}}, 1000},
        {{{"quantity", -2}}, 1000},
        {{{"quantity", "abc"}, {"quantity_milli", 2500}}, 1000},  // a present decimal wins
        {{{"quantity_milli", 2500}}, 2500},
        {{{"quantity", ""}, {"quantity_milli", 2500}}, 2500},
        {{{"quantity", nullptr}, {"quantity_milli", 0}}, 1000},
        {{{"quantity", "1e400"}}, 1000},
        {json::object(), 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_draft_milli_value(c.item, "quantity", "quantity_milli", 1000), c.quantity)
            << c.item.dump();
    }
    // The default is handed back as given. A size passes nullopt, so a missing size stays unknown,
    // where a missing quantity means one unit.
    EXPECT_EQ(_draft_milli_value(json::object(), "size_value", "size_value_milli", std::nullopt),
              std::nullopt);
}

TEST(DraftValues, ConfidencesUnitsAndTexts) {
    // Results are clamped to 0..1 and rounded to three decimals, so 0.8765 gives 0.877 and 1.7
    // gives 1.0. The text "nan" must end as 0.0, since a real NaN compares false with every
    // threshold.
    const std::pair<json, double> confidences[] = {
        {json(0.8765), 0.877}, {json("0.5"), 0.5}, {json(1.7), 1.0},     {json(-3), 0.0},
        {json("high"), 0.0},   {json("nan"), 0.0}, {json(nullptr), 0.0}, {json(true), 1.0},
    };
    for (const auto& [value, expected] : confidences) {
        EXPECT_DOUBLE_EQ(_confidence(value), expected) << value.dump();
    }
    // Case, outer spaces and the separator inside "fl oz" do not matter. An unknown word gives
    // nullopt and is not passed through, so "ea" becomes "count" while "each" is lost.
    const std::pair<const char*, std::optional<std::string>> units[] = {
        {" KG ", "kg"},         {"fl oz", "fl_oz"},     {"FL.OZ", "fl_oz"},
        {"floz", "fl_oz"},      {"ct", "count"},        {"ea", "count"},
        {"inch", std::nullopt}, {"each", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [word, expected] : units) EXPECT_EQ(_draft_unit(json(word)), expected) << word;
    // Trimming comes before the cut: cutting the untrimmed text to six characters would leave just
    // "Corn" after its two leading spaces.
    EXPECT_EQ(_text(json("  Corner Grocer  "), 6), "Corner");
    // Zero and false count as empty text, so a reader that puts 0 in a name member yields no name
    // and not the name "0". Other numbers are written out, as 42 shows.
    EXPECT_EQ(_text(json(0), 10), "");
    EXPECT_EQ(_text(json(false), 10), "");
    EXPECT_EQ(_text(json(42), 10), "42");
    // Three two-byte characters cut to two leave four bytes. A limit counted in bytes would keep
    // one character here, and an odd one would split a character and leave invalid UTF-8.
    EXPECT_EQ(_text(json("\xC3\xA9\xC3\xA9\xC3\xA9"), 2),
              "\xC3\xA9\xC3\xA9");  // characters, not bytes
}

TEST(NormalizeDraft, RefusesAValueThatIsNotAnObject) {
    // Null is refused like the other two and is not taken as an empty draft.
    for (const json& raw : {json::array(), json("draft"), json(nullptr)}) {
        try {
            normalize_draft(raw);
            // ADD_FAILURE records the failure without leaving the loop, so the remaining values
            // are still tried.
            ADD_FAILURE() << "accepted: " << raw.dump();
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "The receipt draft is not an object.");
        }
    }
}

TEST(NormalizeDraft, EmptyObjectGivesTheDefaults) {
    const json draft = normalize_draft(json::object());
    // Members that were not read are null and not zero, so an unknown total can be told from a
    // total of 0.
    EXPECT_TRUE(draft["merchant"].is_null());
    EXPECT_TRUE(draft["total_cents"].is_null());
    EXPECT_EQ(draft["currency"], "USD");
    EXPECT_EQ(draft["category_source"], "");
    EXPECT_EQ(draft["items"], json::array());
    EXPECT_EQ(draft["suggested_splits"], json::array());
    // Comparing the whole object also fails on an extra key, so a new confidence member has to be
    // added here as well.
    EXPECT_EQ(draft["field_confidence"], (json{{"merchant", 0.0},
                                               {"purchase_date", 0.0},
                                               {"subtotal", 0.0},
                                               {"tax", 0.0},
                                               {"total", 0.0},
                                               {"category", 0.0},
                                               {"items", 0.0}}));
}

TEST(NormalizeDraft, ReceiptMembersAreCutAndConverted) {
    const json draft = normalize_draft({{"merchant", "  " + std::string(250, 'M') + " "},
                                        {"purchase_date", " 2024-03-05T10:00 "},
                                        {"total_cents", "1080"},
                                        {"tax_cents", -5},
                                        {"currency", "usd"},
                                        {"raw_text", std::string(20010, 'r')},
                                        {"confidence", "0.91234"},
                                        {"field_confidence", {{"merchant", 2}, {"extra", 1}}}});
    EXPECT_EQ(draft["merchant"], std::string(200, 'M'));
    // The time part is dropped after trimming, which leaves a plain date.
    EXPECT_EQ(draft["purchase_date"], "2024-03-05");
    EXPECT_EQ(draft["total_cents"], 1080);
    // A negative amount becomes null and is not clamped to 0, which would read as a receipt
    // without tax.
    EXPECT_TRUE(draft["tax_cents"].is_null());
    EXPECT_EQ(draft["currency"], "USD");
    EXPECT_EQ(draft["raw_text"].get<std::string>().size(), 20000u);
    EXPECT_DOUBLE_EQ(draft["confidence"].get<double>(), 0.912);
    EXPECT_DOUBLE_EQ(draft["field_confidence"]["merchant"].get<double>(), 1.0);
    // Confidence names outside the fixed set are dropped, while the out-of-range 2 for the
    // merchant is clamped to 1.
    EXPECT_FALSE(draft["field_confidence"].contains("extra"));
    // USD is also the default, so the "usd" case alone could not tell conversion from fallback. A
    // second currency shows that the given code is kept and upper-cased.
    EXPECT_EQ(normalize_draft({{"currency", "cad"}})["currency"], "CAD");
}

TEST(NormalizeDraft, FeeOrDiscountAlreadyInTheSubtotalIsRemoved) {
    // Subtotal 1000 plus tax 80 is 1080. When the total is exactly that, a lone fee or discount
    // must already be inside the subtotal and is set to 0, or it would be counted twice. With a
    // total of 1230, which is 1080 + 150, the fee is genuinely on top and stays.
    struct Case {
        json adjustments;
        std::int64_t total;
        json fees, discount;
    } cases[] = {
        {{{"fees_cents", 150}}, 1080, 0, nullptr},
        {{{"discount_cents", 200}}, 1080, nullptr, 0},
        {{{"fees_cents", 150}, {"discount_cents", 0}}, 1080, 0, 0},
        {{{"fees_cents", 150}, {"discount_cents", 200}}, 1080, 150, 200},  // both stay
        {{{"fees_cents", 150}}, 1230, 150, nullptr},  // the total holds the fee
    };
    for (const auto& c : cases) {
        json raw = {{"subtotal_cents", 1000}, {"tax_cents", 80}, {"total_cents", c.total}};
        // The case's members are laid over the fixed amounts, so an adjustment the case leaves out
        // is absent from the input and expected as null.
        raw.update(c.adjustments);
        const json draft = normalize_draft(raw);
        EXPECT_EQ(draft["fees_cents"], c.fees) << raw.dump();
        EXPECT_EQ(draft["discount_cents"], c.discount) << raw.dump();
    }
    // Without a tax nothing is compared.
    EXPECT_EQ(
        normalize_draft(
            {{"subtotal_cents", 1000}, {"total_cents", 1000}, {"fees_cents", 150}})["fees_cents"],
        150);
}

TEST(NormalizeDraft, ItemsTakeTheirCanonicalForm) {
    json raw_items = json::array();
    raw_items.push_back({{"name", "  Milk  "},
                         {"sku", ""},
                         {"quantity", "1.5"},
                         {"quantity_unit", "Gal"},
                         {"line_total_cents", 499},
                         {"size_value", 16},
                         {"size_unit", "fl oz"},
                         {"beneficiary_alias", " Ana "},
                         {"confidence", 0.9}});
    raw_items.push_back({{"name", "Bolts"},
                         {"size_value", 12},
                         {"size_unit", "inch"},
                         {"quantity_unit", "box"},
                         {"category", "Home"},
                         {"confidence", 0.6}});
    raw_items.push_back({{"name", "Tape"},
                         {"category", "Home"},
                         {"category_source", "owner"},
                         {"category_confidence", 0.4},
                         {"size_value_milli", 500},
                         {"size_unit", "ml"}});
    // A price does not save a line whose name is blank after trimming.
    raw_items.push_back({{"name", "   "}, {"line_total_cents", 100}});
    raw_items.push_back("not an item");
    const json draft = normalize_draft({{"category", " Groceries "}, {"items", raw_items}});
    const json& items = draft["items"];
    // Five entries go in; the blank name and the plain string are dropped. ASSERT stops the test
    // here because indexing a const array past its end is undefined.
    ASSERT_EQ(items.size(), 3u);

    EXPECT_EQ(items[0]["name"], "Milk");
    EXPECT_TRUE(items[0]["sku"].is_null());
    EXPECT_EQ(items[0]["quantity_milli"], 1500);
    EXPECT_EQ(items[0]["quantity_unit"], "gal");
    EXPECT_EQ(items[0]["size_value_milli"], 16000);
    EXPECT_EQ(items[0]["size_unit"], "fl_oz");
    EXPECT_EQ(items[0]["beneficiary_alias"], "Ana");
    // No category of its own: the receipt's, marked as the fallback, at the line's confidence.
    EXPECT_EQ(items[0]["category"], "Groceries");
    EXPECT_EQ(items[0]["category_source"], "receipt fallback");
    EXPECT_DOUBLE_EQ(items[0]["category_confidence"].get<double>(), 0.9);

    // "inch" is not a known unit, so the value 12 is dropped along with it: a size without a unit
    // would mean nothing. The unknown quantity unit "box" falls back to "item" instead, and the
    // quantity is kept.
    EXPECT_TRUE(items[1]["size_value_milli"].is_null());
    EXPECT_TRUE(items[1]["size_unit"].is_null());
    EXPECT_EQ(items[1]["quantity_milli"], 1000);
    EXPECT_EQ(items[1]["quantity_unit"], "item");
    EXPECT_TRUE(items[1]["line_total_cents"].is_null());
    EXPECT_EQ(items[1]["category"], "Home");
    // A category that arrives without a source is credited to the reader and takes the line's own
    // confidence of 0.6. The third item states both, and its "owner" and 0.4 are kept.
    EXPECT_EQ(items[1]["category_source"], "receipt reader");
    EXPECT_DOUBLE_EQ(items[1]["category_confidence"].get<double>(), 0.6);

    EXPECT_EQ(items[2]["category_source"], "owner");
    EXPECT_DOUBLE_EQ(items[2]["category_confidence"].get<double>(), 0.4);
    // The milli member is already in thousandths and is taken as it stands, unlike size_value,
    // where 16 became 16000.
    EXPECT_EQ(items[2]["size_value_milli"], 500);

    // Without any category the line has none, no source and no category confidence.
    const json plain = normalize_draft({{"items", {{{"name", "Soap"}, {"confidence", 0.9}}}}});
    EXPECT_TRUE(plain["items"][0]["category"].is_null());
    EXPECT_EQ(plain["items"][0]["category_source"], "");
    // The line's 0.9 is not carried over, as there is no category for it to describe.
    EXPECT_DOUBLE_EQ(plain["items"][0]["category_confidence"].get<double>(), 0.0);
}

TEST(NormalizeDraft, OnlyTheFirstThreeHundredItemsAreConsidered) {
    json items = json::array();
    for (int i = 0; i < 305; ++i) items.push_back({{"name", "item " + std::to_string(i)}});
    items[1]["name"] = "";  // dropped, and no later item takes its place
    const json draft = normalize_draft({{"items", items}});
    ASSERT_EQ(draft["items"].size(), 299u);
    // Indexes 0 to 299 are considered and one is blank, which leaves 299. Dropping blanks before
    // the cut would give 300 items ending in "item 300".
    EXPECT_EQ(draft["items"].back()["name"], "item 299");
}

TEST(NormalizeDraft, SplitSuggestions) {
    // The three names and 45 generated ones make 48 aliases, more than the limit. The blank sits
    // near the front so that it uses up one of the considered places.
    json aliases = json::array({" Ana ", "", "Ben"});
    for (int i = 0; i < 45; ++i) aliases.push_back("p" + std::to_string(i));
    // Entries two to six each fail on one point: a share of 0, a share of 10000, an unreadable
    // share, a blank category, and a value that is not an object. "Ninth" is valid but lies beyond
    // the first eight entries, so the dropped ones do not make room for it.
    const json raw_splits = json::array({
        {{"category", " Dining "},
         {"share_basis_points", "2500"},
         {"item_indexes", {3, 1, 3, 300, -1, "2", 1.0, 0}},
         {"beneficiary_aliases", aliases},
         {"item_subtotal_cents", "bad"},
         {"note", " shared "}},
        {{"category", "Dining"}, {"share_basis_points", 0}},
        {{"category", "Dining"}, {"share_basis_points", 10000}},
        {{"category", "Dining"}, {"share_basis_points", "many"}},
        {{"category", "  "}, {"share_basis_points", 100}},
        "not a split",
        {{"category", "Home"},
         {"share_basis_points", 9999},
         {"item_indexes", "1,2"},
         {"item_subtotal_cents", 700}},
        {{"category", "Eighth"}, {"share_basis_points", 1}},
        {{"category", "Ninth"}, {"share_basis_points", 1}},
    });
    const json splits = normalize_draft({{"suggested_splits", raw_splits}})["suggested_splits"];
    ASSERT_EQ(splits.size(), 3u);
    EXPECT_EQ(splits[0]["category"], "Dining");
    EXPECT_EQ(splits[0]["share_basis_points"], 2500);
    // Indexes come back sorted and without duplicates. 300 is outside the 300 items a draft can
    // hold, -1 is negative, and the text "2" is not converted.
    EXPECT_EQ(splits[0]["item_indexes"], json::array({0, 1, 3}));
    ASSERT_EQ(splits[0]["beneficiary_aliases"].size(), 39u);  // 40 considered, one empty
    EXPECT_EQ(splits[0]["beneficiary_aliases"][0], "Ana");
    // An unreadable subtotal becomes 0 here, where the receipt's own amounts become null.
    EXPECT_EQ(splits[0]["item_subtotal_cents"], 0);
    EXPECT_EQ(splits[0]["note"], "shared");
    EXPECT_EQ(splits[1]["category"], "Home");
    // Text is not parsed as a list, so "1,2" yields no indexes, but the split itself survives.
    EXPECT_EQ(splits[1]["item_indexes"], json::array());
    EXPECT_EQ(splits[1]["item_subtotal_cents"], 700);
    EXPECT_EQ(splits[2]["category"], "Eighth");
}

}  // namespace
}  // namespace quorvanta::receipts
