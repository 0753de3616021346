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

/// The number of decimal digits of a positive value.
std::size_t digit_count(Int128 value) {
    std::size_t count = 0;
    for (Int128 power = 1; count < 38 && value >= power; power *= 10) ++count;
    return count;
}

/*
** The same quotient with a single division wherever that gives the same result. With a whole
** part of k digits (1 <= k < 28) the quotient keeps 28 - k fraction digits before the final
** rounding; that intermediate rounding can only change the result when the fraction lies just
** below one half, within half a unit of its last kept digit. Such quotients, and those without
** a whole part or too large for one product, take the digit-by-digit division.
*/
std::optional<std::int64_t> divide_quickly(Int128 numerator, std::string_view divisor) {
    static constexpr Int128 LARGEST = (static_cast<Int128>(INT64_MAX) << 64) | UINT64_MAX;
    const auto parts = decimal_parts(divisor);
    if (!parts || numerator < 0) return std::nullopt;
    if (parts->fraction_digits > 38) return divide_whole(numerator, divisor);
    Int128 scale = 1;
    for (std::size_t i = 0; i < parts->fraction_digits; ++i) scale *= 10;
    if (numerator > LARGEST / scale) return divide_whole(numerator, divisor);
    const Int128 dividend = numerator * scale;
    const Int128 d = parts->coefficient;
    const Int128 whole = dividend / d;
    const Int128 remainder = dividend - whole * d;
    Int128 result = whole;
    if (remainder != 0) {
        const std::size_t whole_digits = digit_count(whole);
        if (whole_digits == 0 || whole_digits >= SIGNIFICANT) {
            return divide_whole(numerator, divisor);
        }
        Int128 kept_unit = 1;  // 10 to the number of fraction digits kept
        for (std::size_t i = whole_digits; i < SIGNIFICANT; ++i) kept_unit *= 10;
        const Int128 below_half = d - 2 * remainder;
        if (below_half > 0 && below_half <= d / kept_unit) return divide_whole(numerator, divisor);
        if (below_half <= 0) ++result;
    }
    if (result > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(result);
}

}  // namespace

std::optional<std::int64_t> divide_to_whole(std::int64_t numerator, std::string_view divisor) {
    return divide_quickly(numerator, divisor);
}

std::optional<UnitPrice> comparable_unit_price(const PricedLine& line) {
    return comparable_unit_price(
        line, canonical_size(line.effective_size_value_milli,
                             line.effective_size_unit
                                 ? std::optional<std::string_view>(*line.effective_size_unit)
                                 : std::nullopt));
}

std::optional<UnitPrice> comparable_unit_price(const PricedLine& line, const ComparableSize& size) {
    if (line.quantity_milli <= 0 || line.line_total_cents < 0) return std::nullopt;
    if (!size.value && line.quantity_unit != "item") {
        // Weighed or measured: the total over the quantity in its comparison unit.
        const ComparableSize quantity = canonical_size(line.quantity_milli, line.quantity_unit);
        if (!quantity.value) return std::nullopt;
        const auto price =
            divide_quickly(static_cast<Int128>(line.line_total_cents) * 1000, *quantity.value);
        if (!price) return std::nullopt;
        return UnitPrice{*price, quantity.unit};
    }
    const auto per_item = divide_quickly(static_cast<Int128>(line.line_total_cents) * 1000000,
                                         integer_text(line.quantity_milli));
    if (!per_item) return std::nullopt;
    if (!size.value) return UnitPrice{*per_item, "item"};
    const auto price = divide_quickly(*per_item, *size.value);
    if (!price) return std::nullopt;
    return UnitPrice{*price, size.unit};
}

}  // namespace quorvanta::receipts
