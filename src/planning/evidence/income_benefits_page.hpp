#pragma once
/// The income and benefits page: paycheck and retirement-statement evidence, added and removed.

#include "web/router.hpp"

namespace quorvanta::planning {

/// Registers GET /income-benefits and its four form actions on the ledger blueprint.
void register_income_benefits_page(web::Blueprint& ledger);

}  // namespace quorvanta::planning
