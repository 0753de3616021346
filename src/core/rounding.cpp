#include "core/rounding.hpp"

#include <stdexcept>

namespace quorvanta {

Int128 divide_half_even(Int128 numerator, Int128 denominator) {
    if (denominator == 0) throw std::invalid_argument("divide_half_even by zero");
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    Int128 quotient = numerator / denominator;
    const Int128 remainder = numerator % denominator;
    // Truncation leaves a remainder with the numerator's sign; step away from zero past a half,
    // and at an exact half only when that makes the quotient even.
    const Int128 twice = (remainder < 0 ? -remainder : remainder) * 2;
    const int direction = numerator < 0 ? -1 : 1;
    if (twice > denominator || (twice == denominator && quotient % 2 != 0)) quotient += direction;
    return quotient;
}

}  // namespace quorvanta
