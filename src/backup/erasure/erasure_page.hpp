#pragma once
/// The two form actions of the settings page that queue and cancel a whole-profile erasure.

#include <nlohmann/json_fwd.hpp>

#include "web/router.hpp"

namespace quorvanta::web {
class RequestContext;
}

namespace quorvanta::backup {

void register_erasure_actions(web::Blueprint& ledger);

/// The settings page's erasure values: `profile_erasure_pending`, whether a request is queued.
void add_erasure_settings(web::RequestContext& ctx, nlohmann::json& view);

}  // namespace quorvanta::backup
