#pragma once
/// The Venmo settlement pass that ends every import run: the bank side of a Venmo payment or
/// cash-out only settles activity the Venmo statement already itemises.

#include "core/db.hpp"

namespace quorvanta::ledger::import_detail {

/*
** Re-marks bank-side Venmo settlements that a native Venmo statement row explains as excluded
** transfers, each with one `venmo_settlement_excluded` event. Writes `transactions`,
** `categories` (get-or-create "Transfers") and `reconciliation_events`; never commits.
*/
void reconcile_venmo_settlements(Db& db);

}  // namespace quorvanta::ledger::import_detail
