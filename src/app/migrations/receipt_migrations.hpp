#pragma once
/// The migrations of receipt items: product names normalised again, the editable product
/// catalogue built from item history, and the effective sizes and first price status of every
/// item.

#include "core/db.hpp"

namespace quorvanta::app::migrations {

/// Every item's normalised name again from its raw name, sizes stripped when it has a size.
/// Never commits.
void migrate_receipt_product_names(Db& db);

/*
** One product per normalised item name (the existing one of that name, or a new one), joined by
** every item of that name, with the items' raw names as aliases of source "receipt history"
** where the alias is new. Never commits.
*/
void migrate_editable_product_catalog(Db& db);

/*
** Every item's effective size (its own, else its product's, else none), source kind, currency
** and first price status: included only for a matched USD receipt of one canonical, counted
** purchase, and only for the oldest such receipt of a payment. Never commits.
*/
void migrate_price_observation_provenance(Db& db);

}  // namespace quorvanta::app::migrations
