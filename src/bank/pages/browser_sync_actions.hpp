#pragma once
/// The supervised-browser actions of the bank-sync page: add a connection and calibrate it,
/// start, recalibrate, the automatic-import preference, the schedule, cancel a run, delete a
/// connection (never a ledger row), and wipe the dedicated browser profile.

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::bank {

/// Registers the POST /bank-sync/connections..., /bank-sync/runs/<id>/cancel and
/// /bank-sync/forget-browser actions, each local only.
void register_browser_sync_actions(web::Blueprint& ledger);

}  // namespace quorvanta::bank
