/*
 * Turns the text of receipt form fields into scaled integers and normalised date text, so no
 * floating-point value is held here. The two number readers trim, treat blank as missing, scale
 * through `scaled_integer`, then check the range; its error is rethrown with the owner's raw text
 * in front.
 */
#include "receipts/receipt_parsers.hpp"

#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/text.hpp"

namespace quorvanta::receipts {

std::optional<std::int64_t> parse_cents(std::string_view value, bool required, bool allow_zero) {
    std::string cleaned;
    for (char c : text::trim(value)) {
        if (c != '$' && c != ',') cleaned += c;
    }
    // Trimmed again because removing "$" can expose a space: "$ 1,234.50" becomes " 1234.50", then
    // "1234.50", and gives 123450 cents. A lone "$" counts as blank.
    cleaned = text::trim(cleaned);
    if (cleaned.empty()) {
        if (required) throw ValidationError("An amount is required.");
        return std::nullopt;
    }
    std::int64_t cents = 0;
    try {
        cents = scaled_integer(cleaned, 100, "Receipt amount");
    } catch (const ValidationError& e) {
        throw ValidationError("Invalid amount '" + std::string(value) + "': " + e.what());
    }
    if (cents < 0 || (cents == 0 && !allow_zero)) {
        throw ValidationError("Receipt amounts must be greater than zero.");
    }
    return cents;
}

std::optional<std::int64_t> to_milli(std::string_view value, bool required) {
    const std::string cleaned = text::trim(value);
    if (cleaned.empty()) {
        if (required) throw ValidationError("Quantity is required.");
        return std::nullopt;
    }
    std::int64_t milli = 0;
    try {
        // Thousandths keep fractional quantities whole: "1.5" gives 1500. Commas are not removed
        // here.
        milli = scaled_integer(cleaned, 1000, "Quantity");
    } catch (const ValidationError& e) {
        throw ValidationError("Invalid quantity '" + std::string(value) + "': " + e.what());
    }
    if (milli <= 0) throw ValidationError("Quantity must be greater than zero.");
    return milli;
}

std::string parse_purchase_date(std::string_view value) {
    const auto day = dates::parse(text::trim(value));
    if (!day) throw ValidationError("Enter a valid receipt date.");
    return dates::format(*day);
}

}  // namespace quorvanta::receipts
