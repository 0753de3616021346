#pragma once
/// Exact decimal numbers and the conversions of typed amounts into whole scaled integers.
/// No binary floating point takes part in any of it: a double is first written as its shortest
/// round-trip decimal text.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta {

__extension__ typedef __int128 Int128;

/// Significant digits carried by decimal arithmetic.
inline constexpr int DECIMAL_PRECISION = 28;
/// Largest magnitude, in cents, that a typed dollar amount may have.
inline constexpr std::int64_t MONEY_CENTS_LIMIT = 9000000000000000000;
/// Largest magnitude of any scaled value (SQLite's largest integer).
inline constexpr std::int64_t SQLITE_INTEGER_MAX = 9223372036854775807;

/*
** An exact decimal: a sign, a coefficient of any length and a decimal exponent, or an infinity,
** or not-a-number. Parsing keeps every digit given; only arithmetic rounds, to 28 significant
** digits with halves away from zero.
*/
class Decimal {
public:
    enum class Kind : std::uint8_t { FINITE, INFINITE, NOT_A_NUMBER };

    /// Zero.
    Decimal() = default;

    /// Parses decimal text: optional sign, digits with an optional point, optional exponent
    /// ("e" or "E", optional sign, digits); "Inf", "Infinity", "NaN" and "sNaN" in any case.
    /// Surrounding white space is ignored. std::nullopt when the text is no number.
    static std::optional<Decimal> parse(std::string_view text);
    /// The exact value of an integer.
    static Decimal from_integer(std::int64_t value);
    /// The value of the shortest decimal text that reads back as `value`.
    static Decimal from_double(double value);

    Kind kind() const { return kind_; }
    bool is_finite() const { return kind_ == Kind::FINITE; }
    bool is_negative() const { return negative_; }
    bool is_zero() const { return kind_ == Kind::FINITE && digits_.empty(); }

    /// The value times `scale`, rounded first to 28 significant digits and then to a whole number,
    /// halves away from zero both times. std::nullopt when the value is not finite or the whole
    /// number needs more than 28 digits.
    std::optional<Int128> scaled_whole(std::int64_t scale) const;

    /// Plain positional text of the value with its zeros written out ("-12.50", "1000"),
    /// or "Infinity", "-Infinity", "NaN".
    std::string to_string() const;

private:
    Kind kind_ = Kind::FINITE;
    bool negative_ = false;
    std::string digits_;         ///< coefficient without leading zeros; empty for zero
    std::int64_t exponent_ = 0;  ///< value = coefficient * 10^exponent
};

/*
** Parses a typed dollar amount into cents. The text is trimmed and every "$" and "," removed;
** an absent or empty value gives std::nullopt when `allow_blank`, else fails. Cents are rounded
** halves away from zero. Throws ValidationError "Enter a valid dollar amount." (no number, blank,
** infinite, not-a-number, or beyond 28-digit arithmetic) or "That dollar amount is outside the
** supported range." (above 9000000000000000000 cents in magnitude).
*/
std::optional<std::int64_t> parse_money_cents(std::optional<std::string_view> value,
                                              bool allow_blank = false);

/*
** Converts a value to a whole number of `scale` units (100 for cents, 1000 for thousandths),
** halves away from zero. Throws ValidationError "{field} must be a valid number.",
** "{field} must be a finite number." or "{field} is outside the supported range." (beyond
** 28-digit arithmetic or above 9223372036854775807 in magnitude).
*/
std::int64_t scaled_integer(std::string_view text, std::int64_t scale, std::string_view field);
/// As above for a double, read through its shortest round-trip decimal text.
std::int64_t scaled_integer(double value, std::int64_t scale, std::string_view field);
/// As above for an integer.
std::int64_t scaled_integer_of_integer(std::int64_t value, std::int64_t scale,
                                       std::string_view field);
template <std::signed_integral T>
std::int64_t scaled_integer(T value, std::int64_t scale, std::string_view field) {
    return scaled_integer_of_integer(static_cast<std::int64_t>(value), scale, field);
}
/// As above for an exact decimal.
std::int64_t scaled_integer(const Decimal& value, std::int64_t scale, std::string_view field);

/*
** An optional money field of a form: trims the text and drops every "$" and ","; an empty result
** gives std::nullopt, anything else is scaled_integer(text, 100, "Amount") and fails with its
** three sentences.
*/
std::optional<std::int64_t> optional_money_cents(std::string_view value);

/*
** Exact sums of stored integers. SQLite's SUM fails with "integer overflow" as soon as a running
** total leaves 64 bits, so a query that sums money sums each value's quotient and remainder by
** 2^32 instead (`SUM(x / 4294967296)` and `SUM(x % 4294967296)`, both truncating towards zero):
** neither total can leave 64 bits before two thousand million rows, and `exact_sum` joins them
** into the exact 128-bit total.
*/
Int128 exact_sum(std::int64_t quotients, std::int64_t remainders);

/// The decimal digits of a whole number, "-" first when negative ("-170141183460469231731...").
std::string integer_text(Int128 value);

}  // namespace quorvanta
