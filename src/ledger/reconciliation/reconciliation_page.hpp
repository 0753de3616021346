#pragma once
/// The month-close actions (close and reopen a month) and the statement reconciliation form of
/// the accounts page.

#include "web/router.hpp"

namespace quorvanta::ledger {

/// Registers POST /months/<month>/close, /months/<month>/reopen and
/// /accounts/<id>/statements on the `ledger` blueprint.
void register_reconciliation_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
