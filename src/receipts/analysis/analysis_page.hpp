#pragma once
/// The receipt page's reader actions: read a stored receipt now (with automatic approval), or read
/// a website-captured receipt review-first.

#include <cstdint>

#include "web/app.hpp"
#include "web/router.hpp"

namespace quorvanta::receipts {

/// Runs the analysis pipeline for the request and flashes its one message.
void run_receipt_analysis(web::RequestContext& ctx, std::int64_t receipt_id, bool auto_approve);

/// POST /receipts/<id>/analyze and POST /receipts/<id>/analyze-web-capture.
void register_analysis_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
