/*
 * Judges a canonical draft in two stages. The first collects errors, warnings and arithmetic
 * checks, and approval is possible when there are no errors. The second takes that result together
 * with the same draft and lists the reasons against approving it automatically, so it must be
 * given the validation of that very draft. Sums are made in 128 bits and clamped only when stored,
 * and a check that could not be computed stays null, which the second stage does not mistake for a
 * difference of 0.
 */
#include "receipts/drafts/draft_validation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "receipts/drafts/draft_normalize.hpp"
#include "receipts/drafts/draft_values.hpp"

namespace quorvanta::receipts {

namespace {

// The comparisons use "greater than", so a difference of exactly 2 cents still passes.
constexpr std::int64_t TOLERANCE_CENTS = 2;
constexpr double UNCERTAIN_BELOW = 0.7;
// Shared by both stages: the first writes this sentence as a warning and the second recognizes it
// by its exact text in order to leave it out.
constexpr std::string_view NO_COMPLETE_ITEMS = "No complete line items were extracted.";

std::optional<std::int64_t> cents(const nlohmann::json& draft, const char* name) {
    return _nonnegative_int(_member(draft, name));
}

// Works in 128 bits because the smallest 64-bit number has no positive counterpart in 64 bits.
Int128 magnitude(Int128 value) { return value < 0 ? -value : value; }

/// A check as it is stored; a figure beyond 64 bits is held at the nearest end of the range.
nlohmann::json stored_check(Int128 value) {
    constexpr Int128 HIGH = std::numeric_limits<std::int64_t>::max();
    constexpr Int128 LOW = std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::clamp(value, LOW, HIGH));
}

// Gives nothing for a null check, so callers can tell "not computed" from a computed 0.
std::optional<Int128> check(const nlohmann::json& checks, const char* name) {
    const nlohmann::json& value = _member(checks, name);
    if (!value.is_number_integer()) return std::nullopt;
    return static_cast<Int128>(value.get<std::int64_t>());
}

const nlohmann::json& items_of(const nlohmann::json& draft) {
    static const nlohmann::json NONE = nlohmann::json::array();
    const nlohmann::json& items = _member(draft, "items");
    return items.is_array() ? items : NONE;
}

/// A stored sentence as text.
std::string sentence(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

bool has_line_total(const nlohmann::json& item) {
    return cents(item, "line_total_cents").has_value();
}

/// A confidence in whole thousandths, so thresholds compare without binary rounding.
std::int64_t thousandths(const nlohmann::json& value) {
    // For example 0.85 becomes 850, which compares exactly with a threshold of 85 percent times
    // 10. A missing confidence counts as 0 and so falls below the thresholds.
    return std::llround(_confidence(value) * 1000.0);
}

std::string tomorrow() {
    const auto today = dates::parse(clock::local_date(clock::now()));
    return today ? dates::format(*today + std::chrono::days(1)) : std::string();
}

}  // namespace

nlohmann::json validate_draft(const nlohmann::json& draft,
                              std::optional<std::int64_t> linked_amount_cents) {
    nlohmann::json errors = nlohmann::json::array();
    nlohmann::json warnings = nlohmann::json::array();
    // The keys exist from the start as null and are filled only where the figures they need were
    // found.
    nlohmann::json checks = {{"item_sum_cents", nullptr},
                             {"expected_total_cents", nullptr},
                             {"total_difference_cents", nullptr},
                             {"item_subtotal_difference_cents", nullptr},
                             {"linked_difference_cents", nullptr}};

    if (_text(_member(draft, "merchant"), 200).empty()) errors.push_back("Merchant is missing.");
    const std::string purchase_date = _text(_member(draft, "purchase_date"), 10);
    const bool valid_date = dates::is_valid(purchase_date);
    if (purchase_date.empty()) {
        errors.push_back("Purchase date is missing.");
    } else if (!valid_date) {
        errors.push_back("Purchase date is not a valid YYYY-MM-DD date.");
    }
    const auto total = cents(draft, "total_cents");
    if (!total || *total <= 0) errors.push_back("Receipt total is missing or zero.");
    std::string currency = text::upper(_text(_member(draft, "currency"), 3));
    // An empty currency is read as US dollars, the same default that normalization uses.
    if (currency.empty()) currency = "USD";
    if (currency != "USD") {
        errors.push_back("Price history currently supports USD receipts only; this draft is " +
                         currency + ".");
    }

    // Dates in strict YYYY-MM-DD form order as text.
    if (valid_date && purchase_date > tomorrow())
        warnings.push_back("Purchase date is in the future.");
    // A missing tax counts as 0 in the arithmetic here; automatic approval reports it separately.
    const std::int64_t tax = cents(draft, "tax_cents").value_or(0);
    if (total && *total != 0 && tax > *total) {
        warnings.push_back("Tax is larger than the receipt total.");
    }
    std::int64_t missing_totals = 0;
    // Stays empty until a priced item is seen, so a receipt without prices is not compared as if
    // its items added up to 0. Items lacking a total are counted but add nothing to the sum.
    std::optional<Int128> item_sum;
    for (const auto& item : items_of(draft)) {
        if (const auto line_total = cents(item, "line_total_cents")) {
            item_sum = item_sum.value_or(0) + *line_total;
        } else {
            ++missing_totals;
        }
    }
    if (missing_totals == 1) {
        warnings.push_back("1 line item is missing a total and will not be imported.");
    } else if (missing_totals > 1) {
        warnings.push_back(std::to_string(missing_totals) +
                           " line items are missing a total and will not be imported.");
    }
    if (item_sum) {
        checks["item_sum_cents"] = stored_check(*item_sum);
    } else {
        warnings.push_back(std::string(NO_COMPLETE_ITEMS));
    }
    if (const auto subtotal = cents(draft, "subtotal_cents")) {
        // The first operand is widened so that the whole sum is done in 128 bits. A subtotal of
        // 1000, tax of 80 and discount of 100 give 980; a missing fee or discount counts as 0.
        const Int128 expected = static_cast<Int128>(*subtotal) + tax +
                                cents(draft, "fees_cents").value_or(0) -
                                cents(draft, "discount_cents").value_or(0);
        checks["expected_total_cents"] = stored_check(expected);
        if (total) {
            // The stored difference keeps its sign, printed minus expected, so a negative one
            // means the parts add up to more than the total. Only the warning uses the magnitude.
            const Int128 difference = *total - expected;
            checks["total_difference_cents"] = stored_check(difference);
            if (magnitude(difference) > TOLERANCE_CENTS) {
                warnings.push_back(
                    "Subtotal, tax, fees, and discounts differ from the printed "
                    "total by " +
                    integer_text(magnitude(difference)) + " cents.");
            }
        }
        // Compares with the subtotal rather than the total, as tax, fees and discounts are not in
        // the item prices. If some items lack a total, the sum is short by their amount and this
        // warning may follow from that.
        if (item_sum) {
            const Int128 difference = *item_sum - *subtotal;
            checks["item_subtotal_difference_cents"] = stored_check(difference);
            if (magnitude(difference) > TOLERANCE_CENTS) {
                warnings.push_back("Line items differ from the extracted subtotal by " +
                                   integer_text(magnitude(difference)) + " cents.");
            }
        }
    }
    if (linked_amount_cents && total) {
        // The sign of the linked amount is dropped, so a payment of -1080 matches a total of 1080.
        // No tolerance applies: even 1 cent gives a warning, and through the warnings that also
        // stops automatic approval.
        const Int128 difference = magnitude(magnitude(*linked_amount_cents) - *total);
        checks["linked_difference_cents"] = stored_check(difference);
        if (difference != 0) {
            warnings.push_back("The linked transaction differs from this draft by " +
                               integer_text(difference) + " cents.");
        }
    }
    std::string uncertain;
    const nlohmann::json& field_confidence = _member(draft, "field_confidence");
    for (const char* name : FIELD_CONFIDENCE_NAMES) {
        // Exactly 0.7 is not uncertain, and a name without a confidence is, since it reads as 0.
        if (_confidence(_member(field_confidence, name)) < UNCERTAIN_BELOW) {
            uncertain += (uncertain.empty() ? "" : ", ") + std::string(name);
        }
    }
    if (!uncertain.empty()) {
        warnings.push_back("The receipt reader marked these fields as uncertain: " + uncertain +
                           ".");
    }
    // The entries are evaluated from left to right, so `errors.empty()` is read before the list is
    // moved away. Putting "errors" first would make each draft look approvable.
    return {{"can_approve", errors.empty()},
            {"errors", std::move(errors)},
            {"warnings", std::move(warnings)},
            {"checks", std::move(checks)}};
}

std::vector<std::string> automatic_approval_issues(const nlohmann::json& draft,
                                                   const nlohmann::json& validation) {
    std::vector<std::string> issues;
    // Keeps the first appearance of each sentence, so the order of the steps below is the order in
    // which reasons are reported.
    const auto add = [&issues](std::string reason) {
        if (std::find(issues.begin(), issues.end(), reason) == issues.end()) {
            issues.push_back(std::move(reason));
        }
    };
    // Iterating over a null member runs zero times, so a validation without this list adds nothing
    // here.
    for (const auto& error : _member(validation, "errors")) add(sentence(error));

    const nlohmann::json& items = items_of(draft);
    const bool all_priced = std::all_of(items.begin(), items.end(), has_line_total);
    const nlohmann::json& checks = _member(validation, "checks");
    const auto total_difference = check(checks, "total_difference_cents");
    const auto item_difference = check(checks, "item_subtotal_difference_cents");
    // The check for an empty list is needed because std::all_of is true for one. Both differences
    // must have been computed, so a receipt without a printed subtotal is never verified.
    const bool verified = !items.empty() && all_priced && total_difference && item_difference &&
                          magnitude(*total_difference) <= TOLERANCE_CENTS &&
                          magnitude(*item_difference) <= TOLERANCE_CENTS;

    // Thresholds in whole percent: (verified, not verified).
    const auto below = [verified](const nlohmann::json& value, int when_verified,
                                  int otherwise) -> std::optional<int> {
        // Returns the threshold that was missed, so the sentence can quote it. At 0.849 a verified
        // draft misses 85 because 849 is below 850; 0.85 itself passes.
        const int threshold = verified ? when_verified : otherwise;
        if (thousandths(value) < threshold * 10) return threshold;
        return std::nullopt;
    };
    const nlohmann::json& fields = _member(draft, "field_confidence");
    struct FieldRule {
        const char* field;
        int when_verified, otherwise;
        const char* label;
    };
    // The first number applies to a verified draft and the second to others. Merchant and total
    // stay at 90 in both cases, so matching arithmetic does not excuse a doubtful reading of
    // either.
    static constexpr FieldRule FIELD_RULES[] = {
        {"merchant", 90, 90, "merchant confidence"},
        {"purchase_date", 85, 90, "purchase date confidence"},
        {"tax", 80, 85, "tax confidence"},
        {"total", 90, 90, "total confidence"},
        {"category", 80, 85, "category confidence"},
    };
    if (const auto threshold = below(_member(draft, "confidence"), 85, 90)) {
        add("overall reading confidence is below " + std::to_string(*threshold) + "%");
    }
    for (const FieldRule& rule : FIELD_RULES) {
        if (const auto threshold =
                below(_member(fields, rule.field), rule.when_verified, rule.otherwise)) {
            add(std::string(rule.label) + " is below " + std::to_string(*threshold) + "%");
        }
    }
    // Only an unreadable or absent tax counts; a tax of 0 was identified.
    if (!cents(draft, "tax_cents")) add("tax was not identified");
    if (_text(_member(draft, "category"), 100).empty()) add("category was not identified");
    static constexpr std::pair<const char*, const char*> DIFFERENCES[] = {
        {"total_difference_cents", "receipt arithmetic"},
        {"item_subtotal_difference_cents", "item subtotal"},
        {"linked_difference_cents", "linked payment"},
    };
    for (const auto& [name, label] : DIFFERENCES) {
        const auto difference = check(checks, name);
        // A null check is skipped rather than reported, but it has already kept `verified` false
        // and thereby raised the thresholds.
        if (difference && magnitude(*difference) > TOLERANCE_CENTS) {
            add(std::string(label) + " differs by more than two cents");
        }
    }
    // These rules need items. A draft without any is not refused for that alone, but it is never
    // verified and so has to meet the higher thresholds above.
    if (!items.empty()) {
        if (const auto threshold = below(_member(fields, "items"), 75, 85)) {
            add("line-item confidence is below " + std::to_string(*threshold) + "%");
        }
        if (!all_priced) add("one or more line items has no total");
        const int item_threshold = verified ? 75 : 80;
        // One item below the threshold is enough, and the sentence is added once however many
        // there are.
        const bool any_uncertain = std::any_of(items.begin(), items.end(), [&](const auto& item) {
            return thousandths(_member(item, "confidence")) < item_threshold * 10;
        });
        if (any_uncertain) {
            add("one or more line items is below " + std::to_string(item_threshold) +
                "% confidence");
        }
    }
    for (const auto& warning : _member(validation, "warnings")) {
        std::string text = sentence(warning);
        // The skipped sentence adds nothing new: unpriced items are reported above, and a draft
        // with no items is held to the higher thresholds. Other warnings count as reasons in full.
        if (text != NO_COMPLETE_ITEMS) add(std::move(text));
    }
    return issues;
}

}  // namespace quorvanta::receipts
