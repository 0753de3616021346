#pragma once
/// The receipt pages: the list with its upload form, the stored files, and one receipt's detail.

#include "web/router.hpp"

namespace quorvanta::receipts {

/// Registers /receipts, /receipts/<id> and /receipt-files/<name> on the `ledger` blueprint.
void register_receipts_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
