/*
 * Turns a package size in thousandths into decimal text in the unit used for comparison.
 * `canonical_size` resolves the unit word through the alias table, picks a whole-number fraction
 * from `FACTORS` and lets `divide` do long division on 128-bit integers, so no floating point
 * enters the result. `milli_text` and `decimal_round` stand apart from that path and convert
 * between whole numbers and decimal text.
 */
#include "receipts/receipt_units.hpp"

#include <stdexcept>
#include <vector>

#include "core/money.hpp"
#include "core/text.hpp"

namespace quorvanta::receipts {

namespace {

constexpr int SIGNIFICANT = 28;

/// A conversion factor as a fraction: value × multiplier ÷ divisor.
struct Factor {
    std::string_view unit;
    std::string_view comparison;
    Int128 multiplier;
    Int128 divisor;
};

// Divisions by 28.349523125 and 29.5735295625 are written over their decimal scales.
constexpr Factor FACTORS[] = {
    {"item", "item", 1, 1},
    {"oz", "oz", 1, 1},
    {"lb", "oz", 16, 1},
    {"g", "oz", 1000000000, 28349523125},
    {"kg", "oz", 3527396195, 100000000},
    {"fl_oz", "fl oz", 1, 1},
    {"ml", "fl oz", 10000000000, 295735295625},
    {"l", "fl oz", 33814022702, 1000000000},
    {"gal", "fl oz", 128, 1},
};

/*
** numerator ÷ denominator (both positive) as plain decimal text, rounded to 28 significant
** digits with halves to even, trailing fractional zeros dropped.
*/
std::string divide(Int128 numerator, Int128 denominator) {
    std::string whole = integer_text(numerator / denominator);
    Int128 remainder = numerator % denominator;
    std::vector<int> digits;
    for (char c : whole) digits.push_back(c - '0');
    const std::size_t point = digits.size();
    // Counts from the first nonzero digit, so leading zeros use up none of the 28: half a gram is
    // 0.0176… ounces and the count starts at the 1.
    const auto significant = [&] {
        std::size_t first = 0;
        while (first < digits.size() && digits[first] == 0) ++first;
        return digits.size() - first;
    };
    // Long division, one quotient digit per turn. A zero numerator never gains a significant
    // digit, so the break inside is what ends the loop for it.
    while (significant() < SIGNIFICANT) {
        remainder *= 10;
        digits.push_back(static_cast<int>(remainder / denominator));
        remainder %= denominator;
        if (significant() == 0 && digits.size() > point + 400) break;  // zero
    }
    // Round at the last kept digit by the next digit and whatever follows it.
    remainder *= 10;
    const int next = static_cast<int>(remainder / denominator);
    const bool beyond = remainder % denominator != 0;
    // An exact half goes up only after an odd digit; a remainder beyond the 5 makes it more than a
    // half.
    const bool up = next > 5 || (next == 5 && (beyond || digits.back() % 2 == 1));
    std::size_t integer_len = point;
    if (up) {
        std::size_t i = digits.size();
        bool carry = true;
        while (carry && i > 0) {
            --i;
            carry = ++digits[i] == 10;
            if (carry) digits[i] = 0;
        }
        // A carry past the first digit means that all the digits were nines, as when 9.9… becomes
        // 10.0…, so the integer part grows by one digit.
        if (carry) {
            digits.insert(digits.begin(), 1);
            ++integer_len;
        }
    }
    std::string integer_part;
    for (std::size_t i = 0; i < integer_len; ++i)
        integer_part += static_cast<char>('0' + digits[i]);
    std::string fraction;
    for (std::size_t i = integer_len; i < digits.size(); ++i)
        fraction += static_cast<char>('0' + digits[i]);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    const auto nonzero = integer_part.find_first_not_of('0');
    integer_part = nonzero == std::string::npos ? "0" : integer_part.substr(nonzero);
    return fraction.empty() ? integer_part : integer_part + "." + fraction;
}

}  // namespace

std::optional<std::string> canonical_unit(std::string_view word) {
    for (const auto& [alias, unit] : UNIT_ALIASES) {
        if (alias == word) return std::string(unit);
    }
    return std::nullopt;
}

ComparableSize canonical_size(std::optional<std::int64_t> size_value_milli,
                              std::optional<std::string_view> size_unit) {
    if (!size_value_milli || *size_value_milli == 0 || !size_unit || size_unit->empty()) {
        return {std::nullopt, "item"};
    }
    const std::string word = text::casefold(text::trim(*size_unit));
    const std::string resolved = canonical_unit(word).value_or(word);
    const bool negative = *size_value_milli < 0;
    // Widened before negation because the lowest 64-bit value has no positive counterpart in 64
    // bits.
    const Int128 magnitude =
        negative ? -static_cast<Int128>(*size_value_milli) : static_cast<Int128>(*size_value_milli);
    // The default for words outside the table: 2000 with `Bunch` gives 2 `bunch`. Its views point
    // into `resolved`, which has to outlive `factor`.
    Factor factor{resolved, resolved, 1, 1};
    for (const auto& f : FACTORS) {
        if (f.unit == resolved) factor = f;
    }
    // The 1000 in the divisor undoes the thousandths: 1500 `lb` is 1500 × 16 ÷ 1000, giving 24
    // `oz`.
    std::string value = divide(magnitude * factor.multiplier, 1000 * factor.divisor);
    if (negative && value != "0") value = "-" + value;
    return {value, std::string(factor.comparison)};
}

std::string milli_text(std::int64_t milli) {
    const bool negative = milli < 0;
    const Int128 magnitude = negative ? -static_cast<Int128>(milli) : static_cast<Int128>(milli);
    std::string out = integer_text(magnitude / 1000);
    // Adding 1000 and dropping the first character keeps leading zeros: 1050 gives `050`, trimmed
    // to `05`, hence 1.05.
    std::string fraction = integer_text(1000 + magnitude % 1000).substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return negative ? "-" + out : out;
}

// Throws `std::invalid_argument` for text that does not parse and `std::out_of_range` when the
// parsed value yields no whole number.
std::int64_t decimal_round(std::string_view value) {
    const auto parsed = Decimal::parse(value);
    if (!parsed) throw std::invalid_argument("not a decimal: " + std::string(value));
    const auto whole = parsed->scaled_whole(1);
    if (!whole) throw std::out_of_range("decimal out of range: " + std::string(value));
    return static_cast<std::int64_t>(*whole);
}

}  // namespace quorvanta::receipts
