/*
 * Shares out a whole number of cents in proportion to positive weights, in integer arithmetic, so
 * that the shares add up exactly to the total.
 */
#include "receipts/splits/weighted_cents.hpp"

#include <algorithm>
#include <numeric>

#include "core/errors.hpp"
#include "core/money.hpp"

namespace quorvanta::receipts {

std::vector<std::int64_t> _allocate_weighted_cents(std::int64_t total_cents,
                                                   const std::vector<std::int64_t>& weights) {
    const bool positive =
        std::all_of(weights.begin(), weights.end(), [](std::int64_t weight) { return weight > 0; });
    // An empty list would pass the all_of test, so it is checked by itself; positive weights also
    // keep the denominator above zero.
    if (total_cents <= 0 || weights.empty() || !positive) {
        throw ValidationError("Receipt items need positive prices before they can be split.");
    }
    Int128 denominator = 0;
    for (const std::int64_t weight : weights) denominator += weight;
    std::vector<std::int64_t> shares;
    std::vector<Int128> remainders;
    Int128 assigned = 0;
    // For 1000 cents over 300, 300 and 100, the shares round down to 428, 428 and 142 with
    // remainders 400, 400 and 600. The two missing cents go to the third and the first, giving
    // 429, 428 and 143.
    for (const std::int64_t weight : weights) {
        const Int128 product = static_cast<Int128>(total_cents) * weight;
        // The cast back to 64 bits fits, since no weight exceeds the denominator and so no share
        // exceeds the total.
        shares.push_back(static_cast<std::int64_t>(product / denominator));
        remainders.push_back(product % denominator);
        assigned += shares.back();
    }
    std::vector<std::size_t> order(weights.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
    // Fewer cents are missing than there are weights, since each remainder is below one share.
    auto missing = static_cast<std::size_t>(total_cents - assigned);
    for (std::size_t i = 0; i < missing; ++i) ++shares[order[i]];
    return shares;
}

}  // namespace quorvanta::receipts
