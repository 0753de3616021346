#pragma once
/// Monthly gain and flow-weighted return of retirement accounts, from month-end balances and the
/// external flows between them.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/money.hpp"

namespace quorvanta::ledger {

/// One account's month.
struct PerformanceRow {
    std::string month;       ///< YYYY-MM
    std::string month_name;  ///< Jan to Dec
    std::int64_t account_id = 0;
    std::string account;
    std::int64_t opening_cents = 0;
    std::int64_t ending_cents = 0;
    Int128 net_flow_cents = 0;
    Int128 gain_cents = 0;
    std::optional<Int128> return_basis_points{};  ///< none when the denominator is not positive

    /// The row with its money as numbers (as text beyond 64 bits) and an absent return as null.
    nlohmann::json to_json() const;
};

/*
** Months 1 to 12 of the year in order and, within a month, the active retirement accounts by
** display order and then name. A month needs balances dated exactly on its last day and on the
** previous month's; contributions, withdrawals and other flows after the previous month's end up
** to this month's count as flows (fees do not: they lower the gain). Gain = ending - opening -
** net flow; the return is gain over opening plus the day-weighted flows, in basis points rounded
** exactly, halves to even. Only reads.
*/
std::vector<PerformanceRow> investment_performance(Db& db, int year);

}  // namespace quorvanta::ledger
