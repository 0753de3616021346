#pragma once
/// Small helpers shared by the two learned categorisers; not for other modules.

#include <string_view>

namespace quorvanta::ledger::categorizer_support {

/// Days since 1970-01-01 of a strict YYYY-MM-DD date; throws ValidationError otherwise.
int require_day(std::string_view s);

/// Rounds to the nearest whole number, an exact half to the even neighbour.
int round_half_even(double x);

/// A share in 0..1 as a whole-number score: the share times 100, rounded half to even.
int share_score(double share);

}  // namespace quorvanta::ledger::categorizer_support
