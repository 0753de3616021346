#pragma once
/// What the income and benefits page shows: every paycheck and statement, the newest paycheck's
/// contribution percentages and the yearly contribution evidence. Only reads.

#include <nlohmann/json.hpp>

#include "core/db.hpp"

namespace quorvanta::planning {

/*
** `payroll_records` (newest pay date first, then newest id, each with
** `contribution_account_name`), `statement_records` (newest period end first, then newest id,
** each with `account_name`), `latest_payroll` (the newest paycheck with
** `derived_employee_percent` and `derived_match_percent` of its retirement-eligible pay, else
** its gross pay; null percentages without pay; null without a paycheck) and `annual_evidence`
** (the contribution evidence, or null). Rows carry their stored columns.
*/
nlohmann::json income_benefits_summary(Db& db);

}  // namespace quorvanta::planning
