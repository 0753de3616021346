#pragma once
/// The transactions pages: the list with its filters and totals, the CSV export, the add, edit,
/// delete, restore and bulk-categorise actions, and the split editor.

#include "web/router.hpp"

namespace quorvanta::ledger {

/// Registers the transaction routes on the `ledger` blueprint.
void register_transactions_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
