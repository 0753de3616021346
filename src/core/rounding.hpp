#pragma once
/// Exact rounding of computed ratios: whole-number division with halves to the even neighbour,
/// the rule for returns, rates and averages that are a plain rounding of a quotient.

#include "core/money.hpp"

namespace quorvanta {

/// `numerator / denominator` rounded to a whole number, exact halves to the even neighbour. The
/// denominator must not be 0 (std::invalid_argument).
Int128 divide_half_even(Int128 numerator, Int128 denominator);

}  // namespace quorvanta
