/*
 * Turns amounts, fractions and lists of numbers into the text and rounded figures that cards show.
 * Both medians take their list by value and sort that copy, so the caller's order is untouched.
 */
#include "insights/insight_cards/insight_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/rounding.hpp"
#include "shell/filters.hpp"

namespace quorvanta::insights {

std::string _money(Int128 cents) { return filters::money(cents); }

std::string _percent(std::optional<double> fraction) {
    if (!fraction) return "—";
    return fixed_decimals(*fraction * 100.0, 1) + "%";
}

std::string _millicents(Int128 millicents) {
    return filters::money(divide_half_even(millicents, 1000));
}

// Formatting rounds the binary value exactly, exact ties to the even digit.
std::string fixed_decimals(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    // A small negative such as -0.04 prints as "-0.0" with one decimal; without its sign it reads
    // "0.0".
    if (out == "-0" || out == "-0.0") out.erase(0, 1);
    return out;
}

std::int64_t rounded_median(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) return values[middle];
    // The sum is taken in Int128 because two large values could overflow 64 bits. {2, 3} gives 2
    // and {3, 4} gives 4.
    return static_cast<std::int64_t>(
        divide_half_even(Int128{values[middle - 1]} + values[middle], 2));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    if (values.size() % 2 == 1) return values[middle];
    return (values[middle - 1] + values[middle]) / 2.0;
}

std::int64_t round_half_even(double value) {
    // Halves go to even under the default floating-point rounding mode, which nearbyint follows.
    return static_cast<std::int64_t>(std::nearbyint(value));
}

}  // namespace quorvanta::insights
