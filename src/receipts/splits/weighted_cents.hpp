#pragma once
/// Exact allocation of a whole number of cents over positive weights by largest remainders.

#include <cstdint>
#include <vector>

namespace quorvanta::receipts {

/*
** Splits `total_cents` over `weights`: each share is total × weight ÷ (sum of weights) rounded
** down, and the cents still missing go one each to the largest remainders, the earlier weight
** first among equal remainders. Products are formed in 128 bits. Throws ValidationError "Receipt
** items need positive prices before they can be split." unless the total and every weight are
** above zero and there is at least one weight.
*/
std::vector<std::int64_t> _allocate_weighted_cents(std::int64_t total_cents,
                                                   const std::vector<std::int64_t>& weights);

}  // namespace quorvanta::receipts
