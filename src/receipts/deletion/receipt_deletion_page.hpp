#pragma once
/// The receipt detail page's delete action.

#include "web/router.hpp"

namespace quorvanta::receipts {

/// Registers POST /receipts/<receipt_id>/delete under the lease "receipt deletion".
void register_receipt_deletion_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
