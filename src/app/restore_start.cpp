/*
 * Settles profile restores under the maintenance lock: one function clears up swaps that were cut
 * short, the other applies a request that waits as a file. Both block for the lease unless the
 * `MAINTENANCE_LOCK_HELD` flag is set, and both leave the file work to `backup`. The outcome of a
 * queued restore goes into the config, while a recovery is only reported on the error stream.
 */
#include "app/restore_start.hpp"

#include <iostream>
#include <optional>

#include "backup/local_backups.hpp"
#include "backup/restore/portable_profile.hpp"
#include "backup/restore/queued_restore.hpp"
#include "backup/restore/restore_swap.hpp"
#include "core/errors.hpp"
#include "shell/maintenance_lock.hpp"
#include "web/app.hpp"

namespace quorvanta::app {

void recover_interrupted_restore(web::App& app) {
    const Config& config = app.config();
    const std::filesystem::path work_dir = config.path("RESTORE_WORK_DIR");
    // Declared outside the `if` so that the lease lasts through the sweep and the recovery, to the
    // end of the function.
    std::optional<shell::MaintenanceLease> lease;
    if (backup::has_restore_workspaces(work_dir) && !config.flag("MAINTENANCE_LOCK_HELD")) {
        lease.emplace(shell::exclusive_maintenance(backup::_maintenance_lock_path(config),
                                                   "interrupted profile restore",
                                                   /*blocking=*/true, shell::DrainPass::any));
    }
    backup::remove_portable_leftovers(config);
    const backup::SwapRecovery recovered =
        backup::recover_interrupted_swaps(work_dir, backup::finish_recorded_restore);
    if (recovered.finished + recovered.rolled_back > 0) {
        std::cerr << "Recovered an interrupted profile restore: " << recovered.finished
                  << " finished, " << recovered.rolled_back << " rolled back." << std::endl;
    }
}

void apply_queued_restore_at_start(web::App& app) {
    Config& config = app.config();
    const std::filesystem::path lock = backup::_maintenance_lock_path(config);
    const bool restore_drain =
        shell::maintenance_drain_state(lock) == shell::DRAIN_AWAITING_RESTORE;
    std::optional<nlohmann::json> result;
    std::error_code ec;
    // This overload does not throw: a path that cannot be examined gives false and counts as no
    // request.
    const bool requested = std::filesystem::exists(config.path("RESTORE_REQUEST_PATH"), ec);
    // Without a request there is nothing to wait for; a stray restore drain still ends here.
    if (!requested) {
        if (restore_drain) shell::end_update_drain(lock);
        return;
    }
    try {
        std::optional<shell::MaintenanceLease> lease;
        if (!config.flag("MAINTENANCE_LOCK_HELD")) {
            lease.emplace(shell::exclusive_maintenance(
                lock, "queued profile restore", /*blocking=*/true,
                restore_drain ? shell::DrainPass::restore_only : shell::DrainPass::none));
        }
        // A RestoreRollbackError passes on before this: the marker then stays with the
        // workspace, and nothing may write until the owner recovers.
        result = backup::apply_pending_restore(config, app.service<backup::BundleServices>());
        // Runs while the lease is still held, since that is released at the end of the `try`
        // block.
        if (restore_drain) shell::end_update_drain(lock);
    } catch (const MaintenanceBusy& refusal) {
        result = nlohmann::json{{"state", "deferred"}, {"message", refusal.what()}};
    }
    // Without a result the setting is left untouched.
    if (result) config.set("RESTORE_STARTUP_RESULT", *result);
}

}  // namespace quorvanta::app
