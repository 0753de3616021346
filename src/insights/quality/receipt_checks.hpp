#pragma once
/// The inbox's checks of receipts and prices: receipts to read or match, website orders that
/// arrived twice, price observations to curate and likely duplicate products.

#include <vector>

#include "core/db.hpp"
#include "insights/quality/quality_issue.hpp"
#include "receipts/prices/price_curation.hpp"

namespace quorvanta::insights::quality {

/// Appends the receipts to review, then the repeated website orders. Only reads.
void add_receipt_issues(Db& db, std::vector<QualityIssue>& issues);

/*
** Appends the price observations to curate (every curation row except the excluded ones and the
** included ones with a counted transaction), then the likely duplicate products. Only reads.
*/
void add_price_issues(Db& db, std::vector<QualityIssue>& issues);

}  // namespace quorvanta::insights::quality
