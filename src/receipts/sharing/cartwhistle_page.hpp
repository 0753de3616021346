#pragma once
/// The price-sharing page: the candidates, the outbox and its actions, under the current and
/// the older address prefix, and the automatic-sharing switch.

#include "web/app.hpp"

namespace quorvanta::receipts {

void register_cartwhistle_page(web::Blueprint& ledger);

/// The settings page's `sharing`: the price-sharing switch, store ZIP, last run and counts.
void add_sharing_settings(web::RequestContext& ctx, nlohmann::json& view);

}  // namespace quorvanta::receipts
