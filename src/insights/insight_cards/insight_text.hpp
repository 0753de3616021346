#pragma once
/// The text forms every insight card writes: money, percents, millicent prices, numbers with one
/// or no decimal, and counted nouns.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"

namespace quorvanta::insights {

/// Cents as "-$1,234.56" (whole cents).
std::string _money(Int128 cents);

/// A fraction times 100 with one decimal and "%" ("12.5%"); "—" without a value.
std::string _percent(std::optional<double> fraction);

/// Millicents as the money form of whole cents, halves to the even neighbour.
std::string _millicents(Int128 millicents);

/// A number with the given decimals (0 or 1), correctly rounded.
std::string fixed_decimals(double value, int decimals);

/// The median of whole numbers (the mean of the middle two for an even count), rounded with
/// halves to the even neighbour. The list must not be empty.
std::int64_t rounded_median(std::vector<std::int64_t> values);

/// The median of numbers (the mean of the middle two for an even count). Not empty.
double median(std::vector<double> values);

/// Rounds to a whole number, halves to the even neighbour.
std::int64_t round_half_even(double value);

}  // namespace quorvanta::insights
