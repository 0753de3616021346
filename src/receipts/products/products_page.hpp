#pragma once
/// The product catalogue page: the products with their aliases, the recent merges, and the
/// edit, merge and undo actions.

#include "web/router.hpp"

namespace quorvanta::receipts {

/// Registers GET /products and the POST actions on the `ledger` blueprint.
void register_products_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
