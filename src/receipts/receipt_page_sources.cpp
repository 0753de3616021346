#include "receipts/receipt_page_sources.hpp"

#include "core/row_json.hpp"
#include "receipts/analysis/analysis_page.hpp"
#include "receipts/drafts/receipt_extraction.hpp"
#include "receipts/reader_settings/receipt_providers.hpp"
#include "receipts/splits/split_preview.hpp"

namespace quorvanta::receipts {

nlohmann::json receipt_reader_settings(Db& db, const Config& config, shell::AIWorkSlot* ai_slot,
                                       bool check_readiness) {
    return receipt_analysis_settings(db, config, ai_slot, check_readiness).to_json();
}

ReceiptReaderReadiness receipt_reader_readiness(Db& db, const Config& config,
                                                shell::AIWorkSlot* ai_slot) {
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

nlohmann::json web_receipt_retailers() { return nlohmann::json::array(); }

nlohmann::json active_web_capture(Db&) { return nullptr; }

nlohmann::json receipt_split_tools(Db& db, std::int64_t receipt_id) {
    return receipt_split_view(db, receipt_id);
}

std::int64_t active_contribution_count(Db&, std::int64_t) { return 0; }

void analyze_new_receipt(web::RequestContext& ctx, std::int64_t receipt_id) {
    run_receipt_analysis(ctx, receipt_id, /*auto_approve=*/true);
}

}  // namespace quorvanta::receipts
