#pragma once
/// The settings page's software-update actions: check now, and download and stage.

#include <nlohmann/json_fwd.hpp>

#include "web/router.hpp"

namespace quorvanta::web {
class RequestContext;
}

namespace quorvanta::updates {

/// Registers the check and download actions on the `ledger` blueprint; both are for the owner's
/// local computer only.
void register_updates_page(web::Blueprint& ledger);

/// The settings page's `software_update`: the public update status of this edition.
void add_update_settings(web::RequestContext& ctx, nlohmann::json& view);

}  // namespace quorvanta::updates
