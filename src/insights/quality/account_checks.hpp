#pragma once
/// The inbox's checks of accounts: unpaired transfers and broken transfer pairs, statements to
/// reconcile and missing statement coverage, missing confirmed recurring payments and thin
/// investment balance histories.

#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "insights/quality/quality_issue.hpp"

namespace quorvanta::insights::quality {

/// Appends the transfer issues (unpaired, then broken groups) as of `today`. Only reads.
void add_transfer_issues(Db& db, std::string_view today, std::vector<QualityIssue>& issues);

/// Appends the statement issues (to reconcile, then missing coverage of earlier months).
void add_statement_issues(Db& db, std::string_view today, std::vector<QualityIssue>& issues);

/// Appends the missing confirmed recurring payments of the 370 days before `today`.
void add_recurring_issues(Db& db, std::string_view today, std::vector<QualityIssue>& issues);

/// Appends the retirement accounts that have a single dated balance.
void add_investment_issues(Db& db, std::vector<QualityIssue>& issues);

}  // namespace quorvanta::insights::quality
