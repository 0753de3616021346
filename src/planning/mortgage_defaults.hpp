#pragma once
/*
** The mortgage calculator's starting values, drawn from the ledger's evidence (mortgage accounts
** and their balances, lender payment records, observed mortgage payments, the legacy monthly
** grid), refined by the flat planning values a profile may hold, with fixed assumptions where the
** ledger has nothing. Money is in dollars (cents / 100); rates are yearly percentages.
** Everything here only reads.
*/

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::planning {

/// The flat planning value under `key` as a number, or `fallback` when it is missing or no
/// number.
double _planning_number(Db& db, std::string_view key, double fallback);

/// The flat planning value under `key` trimmed, or `fallback` when it is missing or blank.
std::string _planning_text(Db& db, std::string_view key, std::string_view fallback);

/*
** The mortgage defaults record for the mortgage page and the decision lab: `label`,
** `mortgageAccountId`, `mortgageAccounts`, `actualPayments`, `balanceHistory`,
** `observedPayments`, `balance`, `originalBalance`, `originationDate`, `rate`, `asOf`, `payment`,
** `escrow`, `extra` and `dataMonth` (null without mortgage data). `account_id` selects one of the
** active mortgage accounts; any other id is ignored.
*/
nlohmann::json mortgage_defaults(Db& db, std::optional<std::int64_t> account_id = std::nullopt);

/*
** True when the profile keeps a saved mortgage scenario: the envelope of no account or of any
** one mortgage account, as a JSON object with at least one member.
*/
bool has_saved_mortgage_scenario(Db& db);

/// Months until the balance is paid off at the yearly rate with the scheduled payment and the
/// extra principal; 1200 when the payment never gets ahead of the interest.
std::int64_t _mortgage_payoff_months(double balance, double annual_rate, double scheduled_payment,
                                     double extra);

/// Months from one "YYYY-MM" month to another (negative when the end comes first).
std::int64_t _month_difference(std::string_view start_month, std::string_view end_month);

}  // namespace quorvanta::planning
