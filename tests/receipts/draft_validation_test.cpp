// Validation of canonical receipt drafts and the rules of automatic approval.

#include "receipts/drafts/draft_validation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "receipts/drafts/draft_normalize.hpp"

namespace quorvanta::receipts {
namespace {

using nlohmann::json;
using Issues = std::vector<std::string>;

/// A draft that may be approved automatically, every confidence just above its lower threshold.
json confident_raw() {
    // The amounts agree with each other: the items give 600 + 400 = 1000, the subtotal, and 1000 +
    // 80 tax gives the total of 1080. A test that changes one amount has to adjust the others, or
    // it sets off arithmetic warnings as well.
    return {{"merchant", "Corner Grocer"},
            {"purchase_date", "2024-03-05"},
            {"subtotal_cents", 1000},
            {"tax_cents", 80},
            {"total_cents", 1080},
            {"category", "Groceries"},
            {"confidence", 0.86},
            {"field_confidence",
             {{"merchant", 0.95},
              {"purchase_date", 0.9},
              {"subtotal", 0.9},
              {"tax", 0.85},
              {"total", 0.95},
              {"category", 0.82},
              {"items", 0.8}}},
            {"items",
             {{{"name", "Milk"}, {"line_total_cents", 600}, {"confidence", 0.76}},
              {{"name", "Bread"}, {"line_total_cents", 400}, {"confidence", 0.76}}}}};
}

// Takes a raw draft through normalization, validation and the approval rules. `linked` is the
// amount of the linked payment in cents; a purchase is negative, so -1080 matches a total of 1080.
Issues issues_of(const json& raw, std::optional<std::int64_t> linked = std::nullopt) {
    const json draft = normalize_draft(raw);
    return automatic_approval_issues(draft, validate_draft(draft, linked));
}

// Stops after validation, so the sentences of the approval rules do not mix with the warnings.
json warnings_of(const json& raw, std::optional<std::int64_t> linked = std::nullopt) {
    return validate_draft(normalize_draft(raw), linked)["warnings"];
}

// Counts from today's local date, so the cases about future dates keep their meaning on whatever
// day the tests run.
std::string local_day(int days_from_today) {
    return dates::format(*dates::parse(clock::local_date(clock::now())) +
                         std::chrono::days(days_from_today));
}

// The errors come in a fixed order: merchant, date, total, currency. The last case breaks all four
// at once to pin that order. Codes are compared without regard to case: "usd" passes and "eur" is
// reported as EUR. The base draft names no currency at all, and that is accepted too.
TEST(ValidateDraft, ErrorsBlockApprovalInTheirOrder) {
    struct Case {
        json changes;
        json errors;
    } cases[] = {
        {{{"merchant", "  "}}, {"Merchant is missing."}},
        {{{"purchase_date", nullptr}}, {"Purchase date is missing."}},
        {{{"purchase_date", "2024-02-30"}}, {"Purchase date is not a valid YYYY-MM-DD date."}},
        {{{"purchase_date", "20240229"}}, {"Purchase date is not a valid YYYY-MM-DD date."}},
        {{{"purchase_date", "2024-2-29"}}, {"Purchase date is not a valid YYYY-MM-DD date."}},
        {{{"total_cents", 0}}, {"Receipt total is missing or zero."}},
        {{{"total_cents", nullptr}}, {"Receipt total is missing or zero."}},
        {{{"currency", "CAD"}},
         {"Price history currently supports USD receipts only; this draft is CAD."}},
        {{{"currency", "usd"}}, json::array()},
        {{{"merchant", nullptr},
          {"purchase_date", "soon"},
          {"total_cents", -4},
          {"currency", "eur"}},
         {"Merchant is missing.", "Purchase date is not a valid YYYY-MM-DD date.",
          "Receipt total is missing or zero.",
          "Price history currently supports USD receipts only; this draft is EUR."}},
    };
    for (const auto& c : cases) {
        json raw = confident_raw();
        raw.update(c.changes);
        const json validation = validate_draft(normalize_draft(raw));
        EXPECT_EQ(validation["errors"], c.errors) << c.changes.dump();
        // Approval is possible exactly when there are no errors; warnings have no part in it.
        EXPECT_EQ(validation["can_approve"], c.errors.empty()) << c.changes.dump();
    }
}

TEST(ValidateDraft, ChecksOfAConsistentDraft) {
    const json validation = validate_draft(normalize_draft(confident_raw()));
    EXPECT_EQ(validation["warnings"], json::array());
    // The whole object is compared, so a new check must be added here too. The linked difference
    // is null because no payment was given.
    EXPECT_EQ(validation["checks"], (json{{"item_sum_cents", 1000},
                                          {"expected_total_cents", 1080},
                                          {"total_difference_cents", 0},
                                          {"item_subtotal_difference_cents", 0},
                                          {"linked_difference_cents", nullptr}}));
    // Nothing is computed without a subtotal and items.
    const json bare = validate_draft(normalize_draft({{"total_cents", 500}}));
    // With a total but neither subtotal nor items there is nothing to compare, so the checks are
    // null, not zero, which would read as agreement.
    for (const auto& [name, value] : bare["checks"].items()) EXPECT_TRUE(value.is_null()) << name;
}

// A difference of 2 cents is quiet and 3 cents warns, in both directions. Fees add and discounts
// subtract: 1000 + 80 + 50 - 10 = 1120. The last two cases move subtotal and total together, so
// only the comparison with the items is off: 1000 - 998 = 2 passes, 1000 - 997 = 3 warns.
TEST(ValidateDraft, ArithmeticWarningsAllowTwoCents) {
    struct Case {
        json changes;
        json warnings;
    } cases[] = {
        {{{"total_cents", 1082}}, json::array()},
        {{{"total_cents", 1078}}, json::array()},
        {{{"total_cents", 1083}},
         {"Subtotal, tax, fees, and discounts differ from the printed total by 3 cents."}},
        {{{"total_cents", 1077}},
         {"Subtotal, tax, fees, and discounts differ from the printed total by 3 cents."}},
        {{{"fees_cents", 50}, {"discount_cents", 10}, {"total_cents", 1120}}, json::array()},
        {{{"subtotal_cents", 998}, {"total_cents", 1078}}, json::array()},
        {{{"subtotal_cents", 997}, {"total_cents", 1077}},
         {"Line items differ from the extracted subtotal by 3 cents."}},
    };
    for (const auto& c : cases) {
        json raw = confident_raw();
        raw.update(c.changes);
        EXPECT_EQ(warnings_of(raw), c.warnings) << c.changes.dump();
    }
}

// A purchase date one day ahead is accepted, two days ahead is not. The tax case drops the
// subtotal so that no arithmetic warning joins it. Payments are compared by size alone, so 1080
// and -1080 both match, while -1081 is off by 1. A field confidence of 0.7 is not yet uncertain,
// as the subtotal shows.
TEST(ValidateDraft, OtherWarningsInTheirOrder) {
    struct Case {
        json changes;
        std::optional<std::int64_t> linked;
        json warnings;
    } cases[] = {
        {{{"purchase_date", local_day(1)}}, std::nullopt, json::array()},
        {{{"purchase_date", local_day(2)}}, std::nullopt, {"Purchase date is in the future."}},
        {{{"subtotal_cents", nullptr}, {"tax_cents", 500}, {"total_cents", 400}},
         std::nullopt,
         {"Tax is larger than the receipt total."}},
        {json::object(), -1081, {"The linked transaction differs from this draft by 1 cents."}},
        {json::object(), -1080, json::array()},
        {json::object(), 1080, json::array()},  // a refund of the same amount
        {{{"field_confidence",
           {{"merchant", 0.5},
            {"purchase_date", 0.9},
            {"subtotal", 0.7},
            {"tax", 0.9},
            {"total", 0.9},
            {"category", 0.9},
            {"items", 0.1}}}},
         std::nullopt,
         {"The receipt reader marked these fields as uncertain: merchant, items."}},
    };
    for (const auto& c : cases) {
        json raw = confident_raw();
        // This replaces whole top-level values, so the case with `field_confidence` has to list
        // all seven fields.
        raw.update(c.changes);
        EXPECT_EQ(warnings_of(raw, c.linked), c.warnings) << c.changes.dump();
    }
    // The stored difference is taken between the sizes of the amounts, 1081 - 1080 = 1, so the
    // sign of the payment does not show in it.
    EXPECT_EQ(validate_draft(normalize_draft(confident_raw()),
                             -1081)["checks"]["linked_difference_cents"],
              1);
}

// An item without a total adds nothing to the item sum, so the sum stays at 1000 and no subtotal
// warning appears beside the count.
TEST(ValidateDraft, LineItemsWithoutATotal) {
    json raw = confident_raw();
    raw["items"].push_back({{"name", "Bag"}});
    EXPECT_EQ(warnings_of(raw), json({"1 line item is missing a total and will not be imported."}));
    // A total that cannot be read as an amount counts as missing, just like an absent one. The
    // second such line also switches the sentence to its plural form.
    raw["items"].push_back({{"name", "Gum"}, {"line_total_cents", "n/a"}});
    EXPECT_EQ(warnings_of(raw),
              json({"2 line items are missing a total and will not be imported."}));
    // With no priced line left, both sentences appear, but the subtotal of 1000 is not compared
    // with an item sum of zero.
    raw["items"] = {{{"name", "Bag"}}};
    EXPECT_EQ(warnings_of(raw), json({"1 line item is missing a total and will not be imported.",
                                      "No complete line items were extracted."}));
    // With no items at all there is no line to count, so only the second sentence remains.
    raw.erase("items");
    EXPECT_EQ(warnings_of(raw), json({"No complete line items were extracted."}));
}

// Results beyond 64 bits are clamped in the checks, while the sentences still give the exact
// figure. Subtotal plus tax is 18446744073709551614, stored as INT64_MAX. The total of 1 lies
// 18446744073709551613 below that, stored as INT64_MIN.
TEST(ValidateDraft, AmountsAtTheEndOfTheRangeDoNotOverflow) {
    json raw = confident_raw();
    raw.update({{"subtotal_cents", INT64_MAX}, {"tax_cents", INT64_MAX}, {"total_cents", 1}});
    const json validation = validate_draft(normalize_draft(raw), INT64_MIN);
    EXPECT_EQ(validation["checks"]["expected_total_cents"], INT64_MAX);
    EXPECT_EQ(validation["checks"]["total_difference_cents"], INT64_MIN);
    EXPECT_EQ(validation["warnings"][1],
              "Subtotal, tax, fees, and discounts differ from the printed total by "
              "18446744073709551613 cents.");
    // The size of INT64_MIN is 9223372036854775808, one more than a signed 64-bit integer holds,
    // so it cannot simply be negated. Less the total of 1, that leaves the number printed here.
    EXPECT_EQ(validation["warnings"][3],
              "The linked transaction differs from this draft by 9223372036854775807 cents.");
}

TEST(AutomaticApproval, ConfidentDraftHasNoIssues) {
    EXPECT_EQ(issues_of(confident_raw()), Issues{});
    // Without items the line rules do not apply; the missing lines alone do not block.
    json raw = confident_raw();
    // Validation still warns that no complete line items were extracted, but the approval rules
    // leave that sentence out. At 0.95 the confidences clear the lower and the higher thresholds
    // alike.
    raw.erase("items");
    raw["confidence"] = 0.95;
    raw["field_confidence"] = {{"merchant", 0.95}, {"purchase_date", 0.95}, {"subtotal", 0.95},
                               {"tax", 0.95},      {"total", 0.95},         {"category", 0.95},
                               {"items", 0.95}};
    EXPECT_EQ(issues_of(raw), Issues{});
}

// Each case breaks one rule and expects exactly one sentence, so a rule that sets off another
// shows up here. Most confidences sit 0.001 below their threshold, such as 0.849 against 0.85. The
// case without tax lowers the total to 1000 to keep the arithmetic in agreement. The subtotal
// confidence is caught only through the validation warning, which shows that warnings block
// automatic approval too.
TEST(AutomaticApproval, EachRuleAlone) {
    json future = {{"purchase_date", local_day(3)}};
    struct Case {
        json changes;
        std::optional<std::int64_t> linked;
        Issues issues;
    } cases[] = {
        {{{"merchant", nullptr}}, std::nullopt, {"Merchant is missing."}},
        {{{"confidence", 0.849}}, std::nullopt, {"overall reading confidence is below 85%"}},
        {{{"field_confidence", {{"merchant", 0.899}}}},
         std::nullopt,
         {"merchant confidence is below 90%"}},
        {{{"field_confidence", {{"purchase_date", 0.849}}}},
         std::nullopt,
         {"purchase date confidence is below 85%"}},
        {{{"field_confidence", {{"tax", 0.799}}}}, std::nullopt, {"tax confidence is below 80%"}},
        {{{"field_confidence", {{"total", 0.899}}}},
         std::nullopt,
         {"total confidence is below 90%"}},
        {{{"field_confidence", {{"category", 0.799}}}},
         std::nullopt,
         {"category confidence is below 80%"}},
        {{{"tax_cents", nullptr}, {"total_cents", 1000}}, std::nullopt, {"tax was not identified"}},
        {{{"category", nullptr}}, std::nullopt, {"category was not identified"}},
        {{{"field_confidence", {{"items", 0.749}}}},
         std::nullopt,
         {"line-item confidence is below 75%"}},
        {{{"items",
           {{{"name", "Milk"}, {"line_total_cents", 600}, {"confidence", 0.9}},
            {{"name", "Bread"}, {"line_total_cents", 400}, {"confidence", 0.749}}}}},
         std::nullopt,
         {"one or more line items is below 75% confidence"}},
        {future, std::nullopt, {"Purchase date is in the future."}},
        {{{"field_confidence", {{"subtotal", 0.69}}}},
         std::nullopt,
         {"The receipt reader marked these fields as uncertain: subtotal."}},
        // Within the arithmetic tolerance, yet any difference from the payment is a warning.
        {json::object(), -1081, {"The linked transaction differs from this draft by 1 cents."}},
    };
    for (const auto& c : cases) {
        json raw = confident_raw();
        if (c.changes.contains("field_confidence")) {
            // Merged field by field, so that the six confidences a case does not name keep their
            // passing values.
            raw["field_confidence"].update(c.changes["field_confidence"]);
        }
        // The key is taken out of the copy because the update below would otherwise replace the
        // merged object with the case's single field.
        json rest = c.changes;
        rest.erase("field_confidence");
        raw.update(rest);
        EXPECT_EQ(issues_of(raw, c.linked), c.issues) << c.changes.dump();
    }
}

TEST(AutomaticApproval, ThresholdsRiseWhenTheArithmeticIsNotVerified) {
    // One unpriced line (the printed subtotal still agrees with the priced ones).
    json raw = confident_raw();
    // The unpriced line leaves the arithmetic unverified, so the higher thresholds apply. Values
    // that passed before now fail: 0.86 overall against 0.90, category 0.82 against 0.85, items
    // 0.80 against 0.85, and each line's 0.76 against 0.80. Tax at 0.85 and the purchase date at
    // 0.90 lie exactly on their higher thresholds and still pass.
    raw["items"].push_back({{"name", "Bag"}, {"confidence", 0.76}});
    EXPECT_EQ(issues_of(raw),
              (Issues{"overall reading confidence is below 90%", "category confidence is below 85%",
                      "line-item confidence is below 85%", "one or more line items has no total",
                      "one or more line items is below 80% confidence",
                      "1 line item is missing a total and will not be imported."}));

    // Every value exactly at its threshold passes, in both sets.
    const auto at = [](bool verified) {
        // Builds a draft with its confidences exactly on the lower thresholds when `verified` is
        // true, and on the higher ones when it is false.
        json draft = confident_raw();
        const double item = verified ? 0.75 : 0.8;
        draft["confidence"] = verified ? 0.85 : 0.9;
        draft["field_confidence"] = {{"merchant", 0.9},
                                     {"purchase_date", verified ? 0.85 : 0.9},
                                     {"subtotal", 0.9},
                                     {"tax", verified ? 0.8 : 0.85},
                                     {"total", 0.9},
                                     {"category", verified ? 0.8 : 0.85},
                                     {"items", verified ? 0.75 : 0.85}};
        draft["items"] = {{{"name", "Milk"}, {"line_total_cents", 600}, {"confidence", item}},
                          {{"name", "Bread"}, {"line_total_cents", 400}, {"confidence", item}}};
        // 1083 against the expected 1080 is 3 cents off, which is what brings the higher
        // thresholds into force.
        if (!verified) draft["total_cents"] = 1083;  // outside the tolerance
        return draft;
    };
    EXPECT_EQ(issues_of(at(true)), Issues{});
    // Only the arithmetic is reported, once by the approval rule and once by the validation
    // warning. No confidence sentence appears, so a value equal to its threshold is not below it.
    EXPECT_EQ(issues_of(at(false)),
              (Issues{"receipt arithmetic differs by more than two cents",
                      "Subtotal, tax, fees, and discounts differ from the printed total by 3 "
                      "cents."}));
}

TEST(AutomaticApproval, SeveralRulesTogetherKeepTheirOrder) {
    // The issues come in three groups: validation errors, then the approval rules, then validation
    // warnings. Without tax the total of 1000 still equals the subtotal, so the arithmetic holds
    // and the sentences name the lower thresholds. The payment of 1005 is 5 cents off, beyond the
    // tolerance of two, so it appears both as a rule and as a warning.
    json raw = confident_raw();
    raw.update({{"merchant", nullptr},
                {"purchase_date", local_day(5)},
                {"confidence", 0.5},
                {"tax_cents", nullptr},
                {"total_cents", 1000}});
    raw["field_confidence"]["merchant"] = 0.2;
    raw["items"][1]["confidence"] = 0.1;
    EXPECT_EQ(
        issues_of(raw, -1005),
        (Issues{"Merchant is missing.", "overall reading confidence is below 85%",
                "merchant confidence is below 90%", "tax was not identified",
                "linked payment differs by more than two cents",
                "one or more line items is below 75% confidence", "Purchase date is in the future.",
                "The linked transaction differs from this draft by 5 cents.",
                "The receipt reader marked these fields as uncertain: merchant."}));
}

TEST(AutomaticApproval, ASentenceIsListedOnce) {
    const json draft = normalize_draft(confident_raw());
    json validation = validate_draft(draft);
    // The validation is edited by hand to force repeats: one error given twice, and a warning
    // worded like the sentence of the tax rule.
    validation["errors"] = {"Merchant is missing.", "Merchant is missing."};
    validation["warnings"] = {"tax was not identified", "No complete line items were extracted."};
    // Tax is removed only after validation, so the checks still describe the complete draft and
    // the tax rule alone adds a sentence. That sentence merges with the equal warning, and the one
    // about missing line items is dropped.
    json no_tax = draft;
    no_tax["tax_cents"] = nullptr;
    EXPECT_EQ(automatic_approval_issues(no_tax, validation),
              (Issues{"Merchant is missing.", "tax was not identified"}));
}

}  // namespace
}  // namespace quorvanta::receipts
