#pragma once
/// The receipt page's split actions: the owner's item breakdown and the note-based split.

#include "web/router.hpp"

namespace quorvanta::receipts {

/// POST /receipts/<id>/item-split and POST /receipts/<id>/suggested-split.
void register_splits_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
