/*
 * Two POST handlers look up a receipt, run the shared analysis step and redirect to the receipt's
 * detail page. They differ in whether approval may be automatic and in the source check that the
 * review-first one makes before it starts.
 */
#include "receipts/analysis/analysis_page.hpp"

#include "core/errors.hpp"
#include "receipts/analysis/receipt_analysis.hpp"
#include "receipts/reader_settings/reader_settings_page.hpp"
#include "receipts/receipt_links.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

// The redirect is the same whatever the run concluded; the outcome travels in the flash message.
Response deferred_detail(RequestContext& ctx, std::int64_t receipt_id) {
    return ctx.redirect(ctx.url_for("ledger.receipt_detail",
                                    {{"receipt_id", receipt_id}, {"provider_status", "deferred"}}));
}

// Both actions hold the request's write lease for the whole run, so no other POST runs meanwhile.
Response analyze_receipt_action(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    if (!receipt_row(ctx.db(), receipt_id)) throw HttpError(404);
    run_receipt_analysis(ctx, receipt_id, /*auto_approve=*/true);
    return deferred_detail(ctx, receipt_id);
}

Response analyze_web_receipt(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    const auto receipt = receipt_row(ctx.db(), receipt_id);
    if (!receipt) throw HttpError(404);
    // A row without a source kind reads as empty text, so it is refused here too, before the
    // reader runs.
    if ((*receipt)["source_kind"].opt_text().value_or("") != "web_download") {
        throw HttpError(400, "Only a website-captured receipt can use this review-first reader.");
    }
    run_receipt_analysis(ctx, receipt_id, /*auto_approve=*/false);
    return deferred_detail(ctx, receipt_id);
}

}  // namespace

// Nothing is caught here: if the analysis throws, no message is flashed and the caller never
// reaches its redirect.
void run_receipt_analysis(RequestContext& ctx, std::int64_t receipt_id, bool auto_approve) {
    const AnalysisFlash flash = _analyze_receipt_image(
        ctx.db(), ctx.config(), reader_support(ctx.app()), receipt_id, auto_approve);
    ctx.flash(flash.category, flash.message);
}

void register_analysis_page(web::Blueprint& ledger) {
    // The name receipt_id in the pattern is the key the handlers read, so they must change
    // together.
    ledger.post("/receipts/<int:receipt_id>/analyze", "analyze_receipt", analyze_receipt_action);
    ledger.post("/receipts/<int:receipt_id>/analyze-web-capture", "analyze_web_receipt",
                analyze_web_receipt);
}

}  // namespace quorvanta::receipts
