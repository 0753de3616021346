#pragma once
/// The high-yield savings account's month-by-month history: its entered balances against the
/// posted activity, the interest it earned and the yield that interest implies. Only reads.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/db.hpp"

namespace quorvanta::planning {

/// The savings account's history; money in dollars.
struct HysaHistory {
    std::optional<std::int64_t> account_id;
    double current_balance = 0;                   ///< the latest balance, 0 without one
    std::optional<std::string> data_month;        ///< YYYY-MM of the latest balance
    std::optional<double> estimated_apy_percent;  ///< two decimals
    double observed_interest = 0;
    std::int64_t yield_months = 0;
    nlohmann::json history;  ///< one object per pair of balances in consecutive months
};

/*
** Finds the high-yield savings account (legacy Ally savings column, "hysa" in the name, or a
** savings account named Ally), pairs its balances of consecutive calendar months (the legacy
** grid's column when the account has none), and explains each month's change by the posted
** activity and interest of that month: "Reconciled", "Review", or "Timing offset" for two months
** whose differences cancel. Only reads.
*/
HysaHistory _hysa_retirement_history(Db& db);

}  // namespace quorvanta::planning
