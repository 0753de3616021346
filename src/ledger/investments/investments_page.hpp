#pragma once
/// The investment section of the accounts page (reserves view): monthly performance of the
/// retirement accounts and the forms that record and delete external flows.

#include <nlohmann/json_fwd.hpp>

#include "core/db.hpp"
#include "web/router.hpp"

namespace quorvanta::ledger {

/*
** The section's page values for the year: `performance` (the rows, with their money and return
** written for the page), `has_performance`, `flow_accounts` and `flow_types`. Only reads.
*/
nlohmann::json investment_section_view(Db& db, int year);

/// Registers POST /accounts/<id>/flows and POST /account-flows/<id>/delete.
void register_investments_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
