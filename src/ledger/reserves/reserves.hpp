#pragma once
/// The household's emergency reserves: liquid cash, money set aside in sinking funds, and
/// essential spending measured over closed months only. Every function leaves the commit to the
/// caller.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/money.hpp"

namespace quorvanta::ledger {

/// How many of the latest closed months measure essential spending.
inline constexpr int EMERGENCY_BASIS_MONTHS = 6;

/*
** The last day "YYYY-MM-DD" of a month given as two whole numbers joined by "-" ("2024-2" too).
** Throws ValidationError "Choose a valid month." for anything else.
*/
std::string month_end(std::string_view month);

/// The emergency fund summary.
struct EmergencyFundSummary {
    Int128 liquid_cents = 0;
    Int128 reserved_cents = 0;
    Int128 unreserved_cents = 0;
    Int128 monthly_essential_cents = 0;
    std::optional<double> runway_months{};  ///< none without essential spending
    int basis_months = 0;
    std::vector<Row> funds{};  ///< active sinking funds

    /// The record with money as numbers (as text beyond 64 bits) and an absent runway as null.
    nlohmann::json to_json() const;
};

/*
** Liquid cash (latest balances of active cash, checking and savings assets), the active sinking
** funds (no target date first, then by date and name) and what they reserve, and the monthly
** essential spending over the six latest closed months: negative counted transactions in them,
** through their essential splits when the split set is valid, else whole when their category is
** essential; the average is rounded to the cent, halves to even. Only reads.
*/
EmergencyFundSummary emergency_fund_summary(Db& db);

/// A sinking fund as the form sends it; a missing amount counts as "0".
struct SinkingFundInput {
    std::string name;
    std::optional<std::string> target{};
    std::optional<std::string> current{};
    std::string target_date;
    bool essential = false;
    bool active = true;
    std::string notes;
};

/*
** Creates (no id; always active) or updates a sinking fund and returns its id; audits
** `sinking_fund` / `created` or `updated` with the rows. Throws ValidationError "Enter a
** sinking-fund name.", the money parser's sentences, "Sinking-fund amounts cannot be negative.",
** "Choose a valid target date." or "That sinking fund no longer exists.". Store constraint
** failures (a name in use) reach the caller as DbError. Never commits.
*/
std::int64_t save_sinking_fund(Db& db, std::optional<std::int64_t> fund_id,
                               const SinkingFundInput& input);

/// Every sinking fund, active first, then by name.
std::vector<Row> all_sinking_funds(Db& db);

}  // namespace quorvanta::ledger
