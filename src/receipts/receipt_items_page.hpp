#pragma once
/// The form actions on one receipt's lines and link: add lines, import an item file, change or
/// remove one line, and link the receipt to a chosen transaction.

#include "web/router.hpp"

namespace quorvanta::receipts {

/// Registers the receipt item and match actions on the `ledger` blueprint.
void register_receipt_items_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
