#include "receipts/prices/unit_prices.hpp"

#include <vector>

#include "core/money.hpp"
#include "receipts/receipt_units.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::size_t SIGNIFICANT = 28;

/// A positive decimal text as a coefficient and its number of fractional digits.
struct DecimalParts {
    Int128 coefficient = 0;
    std::size_t fraction_digits = 0;
};

std::optional<DecimalParts> decimal_parts(std::string_view text) {
    DecimalParts parts;
    bool seen_point = false;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '.' && !seen_point) {
            seen_point = true;
        } else if (c >= '0' && c <= '9') {
            if (digits == 0 && c == '0') {
                if (seen_point) ++parts.fraction_digits;
                continue;
            }
            if (++digits > 36) return std::nullopt;
            parts.coefficient = parts.coefficient * 10 + (c - '0');
            if (seen_point) ++parts.fraction_digits;
        } else {
            return std::nullopt;
        }
    }
    if (parts.coefficient == 0) return std::nullopt;
    return parts;
}

/*
** Long division of numerator × 10^f by the coefficient, digit by digit, so no product of the
** two ever overflows: the quotient is kept to 28 significant digits (halves to even), as exact
** decimal arithmetic of that precision gives it, then rounded to a whole number halves away
** from zero.
*/
std::optional<std::int64_t> divide_whole(Int128 numerator, std::string_view divisor) {
    const auto parts = decimal_parts(divisor);
    if (!parts || numerator < 0) return std::nullopt;
    const Int128 d = parts->coefficient;
    const std::string dividend = integer_text(numerator) + std::string(parts->fraction_digits, '0');
    std::vector<int> digits;
    Int128 remainder = 0;
    for (char c : dividend) {
        remainder = remainder * 10 + (c - '0');
        digits.push_back(static_cast<int>(remainder / d));
        remainder %= d;
    }
    std::size_t integer_len = digits.size();
    const auto significant = [&] {
        std::size_t first = 0;
        while (first < digits.size() && digits[first] == 0) ++first;
        return digits.size() - first;
    };
    while (remainder != 0 && significant() < SIGNIFICANT) {
        remainder *= 10;
        digits.push_back(static_cast<int>(remainder / d));
        remainder %= d;
    }
    if (remainder != 0) {
        // The quotient is inexact at 28 digits: round there by the next digit and the rest.
        remainder *= 10;
        const int next = static_cast<int>(remainder / d);
        const bool beyond = remainder % d != 0;
        if (next > 5 || (next == 5 && (beyond || digits.back() % 2 == 1))) {
            std::size_t i = digits.size();
            bool carry = true;
            while (carry && i > 0) {
                --i;
                carry = ++digits[i] == 10;
                if (carry) digits[i] = 0;
            }
            if (carry) {
                digits.insert(digits.begin(), 1);
                ++integer_len;
            }
        }
    }
    Int128 whole = 0;
    for (std::size_t i = 0; i < integer_len; ++i) whole = whole * 10 + digits[i];
    if (integer_len < digits.size() && digits[integer_len] >= 5) ++whole;
    if (whole > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

}  // namespace

std::optional<std::int64_t> divide_to_whole(std::int64_t numerator, std::string_view divisor) {
    return divide_whole(numerator, divisor);
}

std::optional<UnitPrice> comparable_unit_price(const PricedLine& line) {
    if (line.quantity_milli <= 0 || line.line_total_cents < 0) return std::nullopt;
    const ComparableSize size = canonical_size(
        line.effective_size_value_milli,
        line.effective_size_unit ? std::optional<std::string_view>(*line.effective_size_unit)
                                 : std::nullopt);
    if (!size.value && line.quantity_unit != "item") {
        // Weighed or measured: the total over the quantity in its comparison unit.
        const ComparableSize quantity = canonical_size(line.quantity_milli, line.quantity_unit);
        if (!quantity.value) return std::nullopt;
        const auto price =
            divide_whole(static_cast<Int128>(line.line_total_cents) * 1000, *quantity.value);
        if (!price) return std::nullopt;
        return UnitPrice{*price, quantity.unit};
    }
    const auto per_item = divide_whole(static_cast<Int128>(line.line_total_cents) * 1000000,
                                       integer_text(line.quantity_milli));
    if (!per_item) return std::nullopt;
    if (!size.value) return UnitPrice{*per_item, "item"};
    const auto price = divide_whole(*per_item, *size.value);
    if (!price) return std::nullopt;
    return UnitPrice{*price, size.unit};
}

}  // namespace quorvanta::receipts
