#pragma once
/// The monthly snapshot grid of the overview page: the month form, the inline cell editor (JSON)
/// and the page values that draw them.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "web/router.hpp"

namespace quorvanta::ledger {

/*
** The grid's page values for a year: `snapshot_grid` (twelve months, each with its cells as the
** editor shows them), `snapshot_balance_accounts` (the balance accounts and their month-end cells)
** and `snapshot_form` (the month form drawn for `form_month`, "YYYY-MM", with what it shows).
** Only reads.
*/
nlohmann::json snapshot_grid_view(Db& db, int year, const std::string& form_month);

/// Registers POST /financial-snapshots and POST /financial-snapshots/<month>.
void register_snapshot_grid_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
