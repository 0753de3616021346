/*
 * Turns text, integers and doubles into a digit string with a power-of-ten exponent, then scales
 * that into whole integers, rounding halves away from zero. The stored digits have no leading or
 * trailing zeros and zero is the empty string, a form the digit helpers restore after each step.
 * Amount parsers and scaled_integer overloads lead to Decimal::scaled_whole, whose 128-bit result
 * they compare with their own limit before narrowing it to 64 bits. Stored sums take a separate
 * path through exact_sum and integer_text.
 */
#include "core/money.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvanta {

namespace {

// Nine times a 64-bit factor plus a carry can exceed 64 bits, so multiply accumulates in 128.
__extension__ typedef unsigned __int128 UInt128;

// Exponents beyond this are saturated while parsing: such a value is either far too large to
// scale into an integer or rounds to zero, and saturating keeps the exponent arithmetic exact.
constexpr std::int64_t EXPONENT_CAP = 1'000'000'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }

// Adds one to a non-empty string of decimal digits.
void increment(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    // Reached only when every digit was 9: "999" has become "000" here and grows to "1000".
    digits.insert(digits.begin(), '1');
}

// Removes trailing zeros of a coefficient, moving them into the exponent.
void strip_trailing_zeros(std::string& digits, std::int64_t& exponent) {
    std::size_t end = digits.size();
    while (end > 0 && digits[end - 1] == '0') --end;
    // "1200" with exponent 0 becomes "12" with exponent 2. A string of zeros only becomes empty
    // while the exponent still grows, which is why parse resets it afterwards.
    exponent += static_cast<std::int64_t>(digits.size() - end);
    digits.resize(end);
}

// Multiplies a string of decimal digits by a non-negative 64-bit factor.
std::string multiply(const std::string& digits, std::uint64_t factor) {
    // A 64-bit factor has at most 20 digits, so the product fits in this many and pos cannot run
    // below zero.
    std::string out(digits.size() + 20, '0');
    UInt128 carry = 0;
    std::size_t pos = out.size();
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        carry += static_cast<UInt128>(*it - '0') * factor;
        out[--pos] = static_cast<char>('0' + static_cast<int>(carry % 10));
        carry /= 10;
    }
    while (carry > 0) {
        out[--pos] = static_cast<char>('0' + static_cast<int>(carry % 10));
        carry /= 10;
    }
    // The unused leading places still hold zeros. They must go, because scaled_whole counts the
    // length as significant digits.
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? std::string() : out.substr(first);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    const std::int64_t sum = a + b;  // both operands stay far inside the 64-bit range
    return std::clamp(sum, -EXPONENT_CAP, EXPONENT_CAP);
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view input) {
    const std::string trimmed = text::trim(input);
    std::string_view s = trimmed;
    Decimal d;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        d.negative_ = s.front() == '-';
        s.remove_prefix(1);
    }
    // The sign is already consumed, so "-inf" arrives here as "inf" with negative_ set.
    if (iequals(s, "inf") || iequals(s, "infinity")) {
        d.kind_ = Kind::INFINITE;
        return d;
    }
    for (std::string_view nan : {std::string_view("nan"), std::string_view("snan")}) {
        // Digits may follow the word and are dropped: "nan12" is not-a-number, while "nanx" falls
        // through and is refused for having no digits.
        if (s.size() >= nan.size() && iequals(s.substr(0, nan.size()), nan) &&
            std::all_of(s.begin() + static_cast<std::ptrdiff_t>(nan.size()), s.end(), is_digit)) {
            d.kind_ = Kind::NOT_A_NUMBER;
            return d;
        }
    }

    std::size_t i = 0;
    std::string coefficient;
    // The point is not stored, only the digits after it are counted. "12.50" gives coefficient
    // 1250 and two fraction digits, hence exponent -2, and ends as 125 with exponent -1.
    std::size_t fraction_digits = 0;
    while (i < s.size() && is_digit(s[i])) coefficient.push_back(s[i++]);
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            coefficient.push_back(s[i++]);
            ++fraction_digits;
        }
    }
    // Refuses "", "." and "e5", while ".5" and "5." have a digit and pass.
    if (coefficient.empty()) return std::nullopt;

    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
            // Past the cap the digits are still consumed but no longer added, so the text is
            // checked to its end without overflowing the exponent.
            if (exponent < EXPONENT_CAP) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        exponent = std::min(exponent, EXPONENT_CAP);
        if (exponent_negative) exponent = -exponent;
    }
    // Anything left over makes the whole text invalid, as in "1.2.3" or "12 3".
    if (i != s.size()) return std::nullopt;

    const auto first = coefficient.find_first_not_of('0');
    d.digits_ = first == std::string::npos ? std::string() : coefficient.substr(first);
    d.exponent_ = saturating_add(
        exponent, -static_cast<std::int64_t>(std::min<std::size_t>(fraction_digits, EXPONENT_CAP)));
    strip_trailing_zeros(d.digits_, d.exponent_);
    // Gives zero a single exponent, whether it was written "0e5" or "0.00". The sign stays, so
    // "-0" prints as "-0".
    if (d.digits_.empty()) d.exponent_ = 0;
    return d;
}

Decimal Decimal::from_integer(std::int64_t value) {
    Decimal d;
    d.negative_ = value < 0;
    // The magnitude through unsigned arithmetic, so that the smallest integer has one too.
    std::uint64_t magnitude =
        d.negative_ ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    d.digits_ = magnitude == 0 ? std::string() : std::to_string(magnitude);
    strip_trailing_zeros(d.digits_, d.exponent_);
    return d;
}

Decimal Decimal::from_double(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // The shortest form of any double fits the buffer; the parse below accepts every form that
    // std::to_chars writes, "inf" and "nan" included.
    const auto parsed =
        Decimal::parse(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
    if (parsed) return *parsed;
    Decimal d;
    d.kind_ = Kind::NOT_A_NUMBER;
    return d;
}

std::optional<Int128> Decimal::scaled_whole(std::int64_t scale) const {
    if (kind_ != Kind::FINITE) return std::nullopt;
    // Past this point the product has at least one nonzero digit, which the indexing below relies
    // on.
    if (digits_.empty() || scale == 0) return Int128{0};
    const bool negative = negative_ != (scale < 0);
    // Negating as unsigned gives even the smallest 64-bit scale a magnitude. The sign is applied
    // only at the end, so rounding works on magnitudes and halves move away from zero.
    const std::uint64_t factor =
        scale < 0 ? 0 - static_cast<std::uint64_t>(scale) : static_cast<std::uint64_t>(scale);
    std::string product = multiply(digits_, factor);
    std::int64_t exponent = exponent_;
    strip_trailing_zeros(product, exponent);

    // The product itself is held to the arithmetic's precision before it is made whole.
    if (product.size() > static_cast<std::size_t>(DECIMAL_PRECISION)) {
        const std::size_t dropped = product.size() - DECIMAL_PRECISION;
        // The first dropped digit decides the rounding, so it must be read before the resize cuts
        // it off.
        const bool round_up = product[DECIMAL_PRECISION] >= '5';
        product.resize(DECIMAL_PRECISION);
        exponent = saturating_add(exponent, static_cast<std::int64_t>(dropped));
        if (round_up) increment(product);
        // A carry can leave new zeros or a 29th digit: 28 nines become 1 and 28 zeros, stripped
        // here to "1" with the exponent raised by 28.
        strip_trailing_zeros(product, exponent);
    }

    std::string whole;
    if (exponent >= 0) {
        // Tested before the zeros are written out, so that an exponent near the cap is refused
        // instead of building an enormous string.
        if (static_cast<std::int64_t>(product.size()) + exponent > DECIMAL_PRECISION) {
            return std::nullopt;
        }
        whole = product + std::string(static_cast<std::size_t>(exponent), '0');
    } else {
        const auto fraction = static_cast<std::uint64_t>(-exponent);
        // With more fraction digits than digits the value is below 0.1 and rounds to zero. With
        // equally many it can still round up: 0.005 times 100 is "5" with exponent -1, which keeps
        // no digits and becomes 1.
        if (fraction > product.size()) return Int128{0};
        const std::size_t kept = product.size() - static_cast<std::size_t>(fraction);
        whole = product.substr(0, kept);
        if (product[kept] >= '5') {
            if (whole.empty()) whole = "0";
            increment(whole);
        }
        if (whole.size() > static_cast<std::size_t>(DECIMAL_PRECISION)) return std::nullopt;
    }

    Int128 value = 0;
    // At most 28 digits reach this loop, far within the range of Int128.
    for (char c : whole) value = value * 10 + (c - '0');
    return negative ? -value : value;
}

std::string Decimal::to_string() const {
    if (kind_ == Kind::NOT_A_NUMBER) return "NaN";
    if (kind_ == Kind::INFINITE) return negative_ ? "-Infinity" : "Infinity";
    std::string out = negative_ ? "-" : "";
    if (digits_.empty()) return out + "0";
    if (exponent_ >= 0)
        return out + digits_ + std::string(static_cast<std::size_t>(exponent_), '0');
    const auto fraction = static_cast<std::size_t>(-exponent_);
    // Digits "5" with exponent -3 need filling zeros and give "0.005"; "125" with exponent -1 is
    // split instead and gives "12.5".
    if (fraction >= digits_.size()) {
        return out + "0." + std::string(fraction - digits_.size(), '0') + digits_;
    }
    return out + digits_.substr(0, digits_.size() - fraction) + "." +
           digits_.substr(digits_.size() - fraction);
}

namespace {

// Marks are removed wherever they stand, so "$1,234.50" becomes "1234.50". A blank exposed by the
// removal, as in "$ 5", is trimmed later by parse.
std::string without_dollar_marks(std::string_view value) {
    std::string out = text::trim(value);
    std::erase_if(out, [](char c) { return c == '$' || c == ','; });
    return out;
}

Int128 magnitude(Int128 v) { return v < 0 ? -v : v; }

}  // namespace

std::optional<std::int64_t> parse_money_cents(std::optional<std::string_view> value,
                                              bool allow_blank) {
    const std::string cleaned = without_dollar_marks(value.value_or(std::string_view()));
    // Without allow_blank an empty text goes on to parse, which finds no number, and so ends in
    // the first error below.
    if (cleaned.empty() && allow_blank) return std::nullopt;
    const auto decimal = Decimal::parse(cleaned);
    if (!decimal || !decimal->is_finite()) throw ValidationError("Enter a valid dollar amount.");
    // "$1,234.565" scales to 123456.5 and gives 123457 cents. Since the value is finite, an empty
    // result can only mean too many digits.
    const auto cents = decimal->scaled_whole(100);
    if (!cents) throw ValidationError("Enter a valid dollar amount.");
    if (magnitude(*cents) > MONEY_CENTS_LIMIT) {
        throw ValidationError("That dollar amount is outside the supported range.");
    }
    return static_cast<std::int64_t>(*cents);
}

std::int64_t scaled_integer(const Decimal& value, std::int64_t scale, std::string_view field) {
    if (!value.is_finite()) throw ValidationError(std::string(field) + " must be a finite number.");
    const auto whole = value.scaled_whole(scale);
    // The comparison is made in 128 bits, before the cast. It also refuses -9223372036854775808,
    // whose magnitude is one above the limit.
    if (!whole || magnitude(*whole) > SQLITE_INTEGER_MAX) {
        throw ValidationError(std::string(field) + " is outside the supported range.");
    }
    return static_cast<std::int64_t>(*whole);
}

std::int64_t scaled_integer(std::string_view text, std::int64_t scale, std::string_view field) {
    const auto decimal = Decimal::parse(text);
    if (!decimal) throw ValidationError(std::string(field) + " must be a valid number.");
    return scaled_integer(*decimal, scale, field);
}

std::int64_t scaled_integer(double value, std::int64_t scale, std::string_view field) {
    // Going through text keeps the rounding decimal: 1.005 at scale 100 is exactly 100.5 and gives
    // 101, where the binary product falls just below the half.
    return scaled_integer(Decimal::from_double(value), scale, field);
}

std::int64_t scaled_integer_of_integer(std::int64_t value, std::int64_t scale,
                                       std::string_view field) {
    return scaled_integer(Decimal::from_integer(value), scale, field);
}

std::optional<std::int64_t> optional_money_cents(std::string_view value) {
    const std::string cleaned = without_dollar_marks(value);
    // A text holding only marks, such as "$", also counts as empty.
    if (cleaned.empty()) return std::nullopt;
    return scaled_integer(std::string_view(cleaned), 100, "Amount");
}

Int128 exact_sum(std::int64_t quotients, std::int64_t remainders) {
    // The first operand is widened before multiplying, as the product can leave 64 bits. Both
    // parts carry the value's sign: -5000000000 is stored as -1 and -705032704, which join back
    // exactly.
    return static_cast<Int128>(quotients) * 4294967296 + remainders;
}

std::string integer_text(Int128 value) {
    __extension__ typedef unsigned __int128 UInt128;
    UInt128 magnitude =
        value < 0 ? UInt128{0} - static_cast<UInt128>(value) : static_cast<UInt128>(value);
    std::string digits;
    // The body runs at least once so that zero yields "0". Digits come out lowest first, so the
    // sign is appended last and the string is read backwards.
    do {
        digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits += '-';
    return {digits.rbegin(), digits.rend()};
}

}  // namespace quorvanta
