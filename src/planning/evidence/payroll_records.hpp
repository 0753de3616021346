#pragma once
/// Paycheck records: what a pay statement shows about pay, deductions and retirement
/// contributions. `payroll_records` is written only here; every function leaves the commit to
/// the caller.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/db.hpp"
#include "planning/evidence/evidence_fields.hpp"

namespace quorvanta::planning {

/// A pay frequency: its key, its label and its pay periods per year (none for "other").
struct PayFrequency {
    std::string_view key;
    std::string_view label;
    std::optional<std::int64_t> periods;
};

inline constexpr std::array<PayFrequency, 5> PAY_FREQUENCIES = {{
    {"weekly", "Weekly", 52},
    {"biweekly", "Every two weeks", 26},
    {"semimonthly", "Twice monthly", 24},
    {"monthly", "Monthly", 12},
    {"other", "Other", std::nullopt},
}};

/// Pay periods per year of a frequency key; none for "other" or an unknown key.
std::optional<std::int64_t> pay_periods_per_year(std::string_view key);

/*
** Validates one paycheck and saves it, replacing the paycheck of the same employer (exact text)
** and pay date, and audits `payroll_record` / `created` or `updated`. Returns its id. Never
** commits. Throws ValidationError with the owner's sentence (employer, dates, pay period,
** frequency, amounts, contribution account, percentages).
*/
std::int64_t save_payroll_record(Db& db, const EvidenceValues& values);

/// Deletes a paycheck and audits `payroll_record` / `deleted`; false when there is none. Never
/// commits.
bool delete_payroll_record(Db& db, std::int64_t record_id);

}  // namespace quorvanta::planning
