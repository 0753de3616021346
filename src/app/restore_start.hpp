#pragma once
/// The two start-up steps of the queued restore: finishing or rolling back a swap that a crash
/// interrupted, first of all, and applying the queued restore before the database is opened.

namespace quorvanta::web {
class App;
}

namespace quorvanta::app {

/*
** Finishes or rolls back every journalled restore swap that a crash interrupted, and sweeps stale
** restore workspaces and leftovers of portable work, before anything else opens the live
** database. Takes the waiting
** maintenance lease "interrupted profile restore" (through any drain) only when a workspace
** exists, unless MAINTENANCE_LOCK_HELD. Throws RestoreRollbackError, or MaintenanceBusy: start-up
*must
** not serve a half-swapped profile.
*/
void recover_interrupted_restore(web::App& app);

/*
** Applies a queued restore under the waiting lease "queued profile restore", passing only a
** restore drain (no lease when MAINTENANCE_LOCK_HELD), stores the result as
** RESTORE_STARTUP_RESULT and ends a restore drain whatever the outcome. A refused lease stores
** the "deferred" record with its sentence and leaves the request queued. RestoreRollbackError
** passes on and stops start-up.
*/
void apply_queued_restore_at_start(web::App& app);

}  // namespace quorvanta::app
