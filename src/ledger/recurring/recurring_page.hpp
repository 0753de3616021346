#pragma once
/// The recurring commitment forms of the accounts page and the occurrence review actions.

#include "web/router.hpp"

namespace quorvanta::ledger {

/// Registers the commitment create and update actions, the acceptance of a missing occurrence
/// and the deletion of an occurrence review on the `ledger` blueprint.
void register_recurring_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
