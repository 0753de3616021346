#pragma once
/// The mortgage page: the payoff calculator's starting values and the lender's actual payments,
/// typed, imported from CSV and removed.

#include "web/router.hpp"

namespace quorvanta::planning {

/// Registers GET /mortgage and its three payment actions on the ledger blueprint.
void register_mortgage_page(web::Blueprint& ledger);

}  // namespace quorvanta::planning
