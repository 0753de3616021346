/*
 * Forwards what the receipt pages ask for to the reader settings, drafts, website capture, split
 * and price-sharing code, and shapes the answers for the pages. Database rows become JSON through
 * `row_json`, settings through their own `to_json`, and counts and split data pass straight
 * through. Nothing is kept between calls: an answer is built from the `Db` and `Config` handed in,
 * or from the retailer table.
 */
#include "receipts/receipt_page_sources.hpp"

#include "core/row_json.hpp"
#include "receipts/analysis/analysis_page.hpp"
#include "receipts/capture/web_receipts.hpp"
#include "receipts/drafts/receipt_extraction.hpp"
#include "receipts/reader_settings/receipt_providers.hpp"
#include "receipts/sharing/contribution_outbox.hpp"
#include "receipts/splits/split_preview.hpp"

namespace quorvanta::receipts {

nlohmann::json receipt_reader_settings(Db& db, const Config& config, shell::AIWorkSlot* ai_slot,
                                       bool check_readiness) {
    return receipt_analysis_settings(db, config, ai_slot, check_readiness).to_json();
}

ReceiptReaderReadiness receipt_reader_readiness(Db& db, const Config& config,
                                                shell::AIWorkSlot* ai_slot) {
    // Reads the same `receipt_analysis_settings` as the full settings JSON and keeps only the two
    // effective fields, so both views rest on one rule.
    const ReceiptAnalysisSettings settings = receipt_analysis_settings(db, config, ai_slot);
    return {.effective_label = settings.effective_label,
            .effective_ready = settings.effective_ready};
}

std::int64_t receipt_draft_count(Db& db) { return open_draft_count(db); }

nlohmann::json receipt_drafts(Db& db, std::int64_t receipt_id) {
    nlohmann::json history = nlohmann::json::array();
    for (const Row& row : extraction_history(db, receipt_id)) history.push_back(row_json(row));
    return {
        {"extraction", decode_extraction(newest_extraction(db, receipt_id, "draft"))},
        {"approved_extraction", decode_extraction(newest_extraction(db, receipt_id, "approved"))},
        {"extraction_history", std::move(history)}};
}

nlohmann::json web_receipt_retailers() {
    nlohmann::json retailers = nlohmann::json::array();
    for (const auto& retailer : RETAILER_RECEIPT_URLS) {
        // The inner pairs each start with a string, so the JSON library builds an object, not a
        // nested array.
        retailers.push_back({{"name", retailer.name}, {"url", retailer.url}});
    }
    return retailers;
}

nlohmann::json active_web_capture(Db& db, const Config& config) {
    const auto row =
        get_active_web_receipt_capture(db, config.path("BANK_SYNC_NATIVE_DOWNLOAD_DIR"));
    // `nullptr` converts to JSON null, so the pages get null rather than an empty object.
    if (!row) return nullptr;
    nlohmann::json capture = row_json(*row);
    capture.erase("baseline_json");
    return capture;
}

nlohmann::json receipt_split_tools(Db& db, std::int64_t receipt_id) {
    return receipt_split_view(db, receipt_id);
}

std::int64_t active_contribution_count(Db& db, std::int64_t receipt_id) {
    return active_contribution_count_for_receipt(db, receipt_id);
}

void analyze_new_receipt(web::RequestContext& ctx, std::int64_t receipt_id) {
    run_receipt_analysis(ctx, receipt_id, /*auto_approve=*/true);
}

}  // namespace quorvanta::receipts
