#pragma once
/// Comparable unit prices of receipt lines: what one ounce, fluid ounce or item cost, in
/// millicents (thousandths of a cent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "receipts/receipt_units.hpp"

namespace quorvanta::receipts {

/// A price per comparison unit ("oz", "fl oz", "item", ...).
struct UnitPrice {
    std::int64_t millicents = 0;
    std::string unit;
    bool operator==(const UnitPrice&) const = default;
};

/// What a line says about its cost and size, as stored.
struct PricedLine {
    std::int64_t line_total_cents = 0;
    std::int64_t quantity_milli = 1000;
    std::string quantity_unit = "item";
    std::optional<std::int64_t> effective_size_value_milli;
    std::optional<std::string> effective_size_unit;
};

/*
** The comparable price of a line. A weighed or measured line (no package size, a quantity unit
** other than item) is priced per its quantity's comparison unit; otherwise the price per item
** is divided by the package's comparable size, or stays per item without one. Divisions are
** exact decimal arithmetic to 28 significant digits, each result rounded to a whole number of
** millicents, halves away from zero. None when the line cannot be priced (a zero quantity).
*/
std::optional<UnitPrice> comparable_unit_price(const PricedLine& line);

/// The same, with the comparable size of the line's package already worked out (as
/// `canonical_size` gives it), for callers that price many lines of few package sizes.
std::optional<UnitPrice> comparable_unit_price(const PricedLine& line, const ComparableSize& size);

/*
** numerator ÷ divisor, where divisor is positive exact decimal text: the quotient to 28
** significant digits (halves to even), then to a whole number, halves away from zero. None for
** a zero or unreadable divisor.
*/
std::optional<std::int64_t> divide_to_whole(std::int64_t numerator, std::string_view divisor);

}  // namespace quorvanta::receipts
