#pragma once
/// The overview page at the root address, the getting-started and about pages, and hiding the
/// getting-started guidance.

#include <nlohmann/json_fwd.hpp>

#include "web/router.hpp"

namespace quorvanta::web {
class RequestContext;
}

namespace quorvanta::insights {

void register_dashboard_page(web::Blueprint& ledger);

/// The settings page's `readiness`: the setup-readiness cards, as the getting-started page shows
/// them.
void add_readiness_settings(web::RequestContext& ctx, nlohmann::json& view);

}  // namespace quorvanta::insights
