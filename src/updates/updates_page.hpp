#pragma once
/// The settings page's software-update actions: check now, and download and stage.

#include "web/router.hpp"

namespace quorvanta::updates {

/// Registers the check and download actions on the `ledger` blueprint; both are for the owner's
/// local computer only.
void register_updates_page(web::Blueprint& ledger);

}  // namespace quorvanta::updates
