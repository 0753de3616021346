#pragma once
/// The household's best current estimate of its yearly retirement contributions, employee and
/// employer, from the newest paychecks or the newest reconciled retirement statement. Only reads.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/db.hpp"

namespace quorvanta::planning {

/// Paychecks older than this many days no longer describe current contributions.
inline constexpr int CURRENT_PAYROLL_MAX_AGE_DAYS = 62;
/// Paychecks dated up to this many days ahead still count (a pay date announced early).
inline constexpr int CURRENT_PAYROLL_FUTURE_GRACE_DAYS = 7;
/// Reconciled statements whose period ended longer ago than this no longer count.
inline constexpr int CURRENT_RETIREMENT_STATEMENT_MAX_AGE_DAYS = 200;
/// Statements whose period ends up to this many days ahead still count.
inline constexpr int CURRENT_RETIREMENT_STATEMENT_FUTURE_GRACE_DAYS = 31;

/// Yearly contributions as the evidence shows them, in cents.
struct ContributionEvidenceRecord {
    std::int64_t annual_cents = 0;
    std::int64_t employee_cents = 0;
    std::int64_t employer_cents = 0;
    std::string source;  ///< what the figure comes from ("latest paycheck YTD totals")
    std::string as_of;   ///< YYYY-MM-DD
    std::optional<std::int64_t> employer_count;  ///< paycheck evidence only

    /// The record with the members above (`employer_count` only when known).
    nlohmann::json to_json() const;
};

/*
** The yearly contributions on today's date: the current paychecks of every employer paid
** alongside the newest paycheck (year-to-date totals annualised by the day of the year, else the
** paycheck times its pay periods), or the newest reconciled statement ended recently, whichever
** is newer (paychecks win a tie); none without either. Rounds to whole cents, halves to even.
** Only reads.
*/
std::optional<ContributionEvidenceRecord> annual_retirement_contribution_evidence(Db& db);

}  // namespace quorvanta::planning
