#pragma once
/// The settings page's receipt reader and receipt people forms: their two actions and the values
/// the settings page shows for them.

#include <nlohmann/json_fwd.hpp>

#include "receipts/reader_settings/reader_factory.hpp"
#include "web/app.hpp"
#include "web/router.hpp"

namespace quorvanta::receipts {

/// What the application supplies the readers: its AI work slot, injected reader and run folders.
ReaderSupport reader_support(web::App& app);

/// Adds `receipt_analysis` (with readiness), `receipt_people` and `receipt_categories` to the
/// settings page's view.
void add_receipt_settings(web::RequestContext& ctx, nlohmann::json& view);

/// POST /settings/receipt-analysis and POST /settings/receipt-people.
void register_reader_settings_page(web::Blueprint& ledger);

}  // namespace quorvanta::receipts
