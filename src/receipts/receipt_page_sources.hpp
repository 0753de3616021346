#pragma once
/*
** What the receipt pages and the overview's cards show that other receipt features own: the
** reader settings, readiness and drafts, website capture, the split tools and price sharing.
** Each answers "nothing yet" until its feature is built; the pages read them only through these
** functions.
*/

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::shell {
class AIWorkSlot;
}
namespace quorvanta::web {
class RequestContext;
}

namespace quorvanta::receipts {

/*
** The receipt reader settings the pages show, with readiness when `check_readiness` is set and
** the AI work slot `ai_slot` is free (never waited for).
*/
nlohmann::json receipt_reader_settings(Db& db, const Config& config, shell::AIWorkSlot* ai_slot,
                                       bool check_readiness = true);

/// The reader that will read receipts, as the setup cards name it, and whether it is ready.
struct ReceiptReaderReadiness {
    std::string effective_label{};
    bool effective_ready = false;
};

/*
** The effective receipt reader with its readiness, checked in the AI work slot `ai_slot` when it
** is free; "Receipt reader status deferred", not ready, when it is busy or there is none.
*/
ReceiptReaderReadiness receipt_reader_readiness(Db& db, const Config& config,
                                                shell::AIWorkSlot* ai_slot);

/// Receipt drafts waiting for review.
std::int64_t receipt_draft_count(Db& db);

/// A receipt's drafts: `extraction` (the newest draft), `approved_extraction` and
/// `extraction_history` (the last 8, without their JSON); null, null and an empty list while
/// there are none.
nlohmann::json receipt_drafts(Db& db, std::int64_t receipt_id);

/// The retailers whose order pages website capture opens: `name` and `url` of each.
nlohmann::json web_receipt_retailers();

/// The active website capture of the configured Downloads folder (its row without the
/// baseline); null while there is none.
nlohmann::json active_web_capture(Db& db, const Config& config);

/// The split preview, the item split editor and its rows by line id for a receipt's payment;
/// null, null and an empty object while the split tools are not available.
nlohmann::json receipt_split_tools(Db& db, std::int64_t receipt_id);

/// The price-sharing entries of a receipt's lines still pending, sent or failed.
std::int64_t active_contribution_count(Db& db, std::int64_t receipt_id);

/// Runs the receipt reader over a new receipt at once, with automatic approval allowed, and
/// flashes the outcome for the request.
void analyze_new_receipt(web::RequestContext& ctx, std::int64_t receipt_id);

}  // namespace quorvanta::receipts
