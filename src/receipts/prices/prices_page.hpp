#pragma once
/// The prices page (price history by product) and the curation page with its status action.

#include "web/app.hpp"

namespace quorvanta::receipts {

void register_prices_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
