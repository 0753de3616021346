#pragma once
/// The accounts page (accounts, reserves and reconciliation views) and its
/// account forms: create, update, consolidate and delete.

#include "web/router.hpp"

namespace quorvanta::ledger {

/// Registers GET /accounts and the four account actions on the `ledger`
/// blueprint.
void register_accounts_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
