#pragma once
/// Invariants every parse result must keep, whatever bytes came in.

#include <cstdlib>

#include "ledger/importers/importers.hpp"

namespace quorvanta::fuzzing {

inline void check_parse_result(const ledger::ParseResult& result) {
    for (const auto& row : result.transactions) {
        const bool dated =
            row.posted_date.size() == 10 && row.posted_date[4] == '-' && row.posted_date[7] == '-';
        if (row.amount_cents == 0 || !dated || row.external_id.empty() || row.merchant.empty()) {
            std::abort();
        }
    }
    if (result.skipped < 0) std::abort();
}

}  // namespace quorvanta::fuzzing
