#pragma once
/// The queued restore: a verified, smoke-tested bundle copied into the private queue folder with
/// a request file and the restore drain, applied at the next start before the database is opened
/// (verified again, a safety bundle of the live data, then the journalled swap), and the record
/// the recovery page and the diagnostics read.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "backup/restore/restore_swap.hpp"
#include "backup/restore_drill.hpp"
#include "core/db.hpp"

namespace quorvanta {
class Config;
}

namespace quorvanta::backup {

inline constexpr std::string_view RESTORE_REQUEST_FORMAT = "quorvanta-pending-restore";
inline constexpr std::string_view RESTORE_STATUS_FORMAT = "quorvanta-restore-status";
inline constexpr int RESTORE_STATE_VERSION = 1;

/*
** Queues the bundle named by `selector`: refuses while a request exists ("A restore is already
** queued. Cancel it before choosing another backup."), inspects and smoke-tests it, applies the
** household identity rule against `db`, copies it into RESTORE_QUEUED_DIR (its digest must still
** be the inspected one: "The backup changed while Quorvanta prepared its recovery copy."), then
** begins the restore drain and writes the request file, in that order, so that no write is
** accepted once a request exists. A decrypted portable bundle leaves the portable inbox. Every
** refusal leaves no request, no copy and no drain. Returns the inspection record.
*/
nlohmann::json queue_restore(Db& db, const Config& config, const BundleServices& services,
                             std::string_view selector);

/// Removes the request, its queued copy and the drain marker (a stray marker too). Returns
/// whether a request file existed.
bool cancel_queued_restore(const Config& config);

/// `pending`, `pending_filename`, `queued_at`, `last_state`, `last_message`, `last_applied_at`
/// and `safety_bundle`, from the request and status files.
nlohmann::json restore_state(const Config& config);

/*
** Applies a queued restore at start: returns no value when no request is queued; otherwise the
** status payload it wrote ("success", or "error" with "Restore was not applied: {exc}", the live
** data then unchanged). The request, the queued copy and the workspace are removed on every exit
** but an incomplete rollback, which throws RestoreRollbackError and keeps all three.
** `after_step` is handed to the swap.
*/
std::optional<nlohmann::json> apply_pending_restore(const Config& config,
                                                    const BundleServices& services,
                                                    const SwapStepHook& after_step = {});

/*
** Records a swap that a crash interrupted after its last rename: the success status (its safety
** bundle kept), and the request and queued copy removed. `completion` is the swap journal's.
*/
void finish_recorded_restore(const nlohmann::json& completion);

/// Turns off, in a staged database that came from a portable profile, the integrations whose
/// machine-local secrets did not travel: SimpleFIN, the browser connections and automatic price
/// sharing. One transaction, committed here.
void _prepare_portable_database(const std::filesystem::path& database);

}  // namespace quorvanta::backup
