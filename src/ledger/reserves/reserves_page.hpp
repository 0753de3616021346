#pragma once
/// The reserves of the accounts page (reserves view): the emergency fund summary, the essential
/// categories and the sinking funds, with their forms.

#include <nlohmann/json_fwd.hpp>

#include "core/db.hpp"
#include "web/router.hpp"

namespace quorvanta::ledger {

/*
** The emergency fund summary as pages show it: the record's own values plus the money and the
** runway written for the page. Only reads.
*/
nlohmann::json emergency_view(Db& db);

/*
** The reserves view's page values: `emergency`, `essential_choices` (active categories with their
** flag) and `sinking_funds` (every fund with its form values). Only reads.
*/
nlohmann::json reserves_section_view(Db& db);

/// Registers POST /essential-categories, /sinking-funds and /sinking-funds/<id>.
void register_reserves_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
