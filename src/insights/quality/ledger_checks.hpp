#pragma once
/// The inbox's checks of ledger rows and import decisions: uncategorised, pending and unevenly
/// split transactions, and import rows awaiting a decision.

#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "insights/quality/quality_issue.hpp"

namespace quorvanta::insights::quality {

/// Appends the transaction issues (uncategorised, pending, unbalanced split) as of `today`
/// (YYYY-MM-DD), in that order. Only reads.
void add_transaction_issues(Db& db, std::string_view today, std::vector<QualityIssue>& issues);

/// Appends one issue per pending import review, newest first, with its decision buttons.
void add_import_review_issues(Db& db, std::vector<QualityIssue>& issues);

}  // namespace quorvanta::insights::quality
