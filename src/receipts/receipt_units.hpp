#pragma once
/// The unit words of receipt lines and the conversion of package sizes into comparable units.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanta::receipts {

/// Accepted unit words (trimmed, lowercased) and their canonical unit.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 32> UNIT_ALIASES = {{
    {"ct", "item"},     {"count", "item"},   {"each", "item"},     {"ea", "item"},
    {"item", "item"},   {"oz", "oz"},        {"ounce", "oz"},      {"ounces", "oz"},
    {"lb", "lb"},       {"lbs", "lb"},       {"pound", "lb"},      {"pounds", "lb"},
    {"g", "g"},         {"gram", "g"},       {"grams", "g"},       {"kg", "kg"},
    {"kilogram", "kg"}, {"kilograms", "kg"}, {"fl oz", "fl_oz"},   {"fl_oz", "fl_oz"},
    {"floz", "fl_oz"},  {"ml", "ml"},        {"milliliter", "ml"}, {"milliliters", "ml"},
    {"l", "l"},         {"liter", "l"},      {"liters", "l"},      {"litre", "l"},
    {"litres", "l"},    {"gal", "gal"},      {"gallon", "gal"},    {"gallons", "gal"},
}};

/// The canonical unit of an accepted word, or none.
std::optional<std::string> canonical_unit(std::string_view word);

/// A size in the unit prices are compared in; `value` is exact decimal text, none when unknown.
struct ComparableSize {
    std::optional<std::string> value;
    std::string unit;
    bool operator==(const ComparableSize&) const = default;
};

/*
** The package size in its comparison unit (ounces for weights, fluid ounces for volumes),
** computed exactly to 28 significant digits. A missing or zero value or an empty unit gives
** (none, "item"); an unknown word keeps its value and names itself.
*/
ComparableSize canonical_size(std::optional<std::int64_t> size_value_milli,
                              std::optional<std::string_view> size_unit);

/// A thousandths value as plain decimal text without trailing zeros ("1.5", "16").
std::string milli_text(std::int64_t milli);

/// An exact decimal text rounded to a whole number, halves away from zero.
std::int64_t decimal_round(std::string_view value);

}  // namespace quorvanta::receipts
