#pragma once
/// The quality inbox page, its count for the navigation, and dismissing and restoring advisory
/// issues.

#include "web/app.hpp"

namespace quorvanta::insights::quality {

/// GET /quality, GET /quality/count, POST /quality/dismiss and POST /quality/restore.
void register_quality_page(web::Blueprint& ledger);

/// Lets the recurring review accept the missing occurrences the inbox currently lists.
void provide_recurring_issue_lookup(web::App& app);

}  // namespace quorvanta::insights::quality
