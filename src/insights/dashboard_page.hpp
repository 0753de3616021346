#pragma once
/// The overview page at the root address, the getting-started and about pages, and hiding the
/// getting-started guidance.

#include "web/router.hpp"

namespace quorvanta::insights {

void register_dashboard_page(web::Blueprint& ledger);

}  // namespace quorvanta::insights
