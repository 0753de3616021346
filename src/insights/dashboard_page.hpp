#pragma once
/// The overview page at the root address.

#include "web/router.hpp"

namespace quorvanta::insights {

void register_dashboard_page(web::Blueprint& ledger);

}  // namespace quorvanta::insights
