#pragma once
/// The small answers of the bank-sync addresses: a run's status for the page's poll, the
/// Discover add-on's signal, and the approval that imports a downloaded file.

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::bank {

/// Registers GET /bank-sync/runs/<id>/status, GET /bank-sync/extension/discover/state and
/// POST /bank-sync/runs/<id>/import, each local only.
void register_bank_sync_endpoints(web::Blueprint& ledger);

}  // namespace quorvanta::bank
