#pragma once
/// The swap of the live database and receipt folder for a restored copy: atomic renames with a
/// stepwise rollback, journalled before the first rename so that a start after a crash part way
/// finishes the swap or puts the old files back before anything else opens them.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace quorvanta::backup {

/// The live files as they were before the swap could not all be put back.
class RestoreRollbackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The swap journal's name inside the restore workspace.
inline constexpr std::string_view SWAP_JOURNAL_FILENAME = "swap-journal.json";
inline constexpr std::string_view SWAP_JOURNAL_FORMAT = "quorvanta-restore-swap";
/// Journal states: renames under way, and every rename done.
inline constexpr std::string_view SWAP_SWAPPING = "swapping";
inline constexpr std::string_view SWAP_SWAPPED = "swapped";

/// Called after each rename of the swap with the step's name, after `observe_swap_step` (tests
/// stop the swap there in process).
using SwapStepHook = std::function<void(std::string_view step)>;

/*
** Replaces `database` and `receipt_dir` with `staged`/finance.db and `staged`/receipts, moving the
** live files (with the database's -wal and -shm companions) into `rollback` first. Before the
** first rename the journal (state "swapping", the paths, what existed, and `completion`, the
** details a later start needs to finish the restore) is written beside `rollback` and flushed;
** every rename is followed by a flush of both folders; when all renames are done the journal
** says "swapped". On a failure the renames are undone in the fixed order; a complete undo passes
** the failure on, an incomplete one throws RestoreRollbackError naming each failed undo step.
*/
void _replace_data(const std::filesystem::path& staged, const std::filesystem::path& database,
                   const std::filesystem::path& receipt_dir, const std::filesystem::path& rollback,
                   const nlohmann::json& completion = nlohmann::json::object(),
                   const SwapStepHook& after_step = {});

/// What the start-up recovery of interrupted swaps did.
struct SwapRecovery {
    int finished = 0;     ///< swaps found complete: the restore's completion was recorded
    int rolled_back = 0;  ///< swaps found part way: the old files were put back
    int swept = 0;        ///< workspaces without a swap in progress, removed
};

/*
** The start-up recovery, run before anything opens the live database: for each "restore-"
** workspace in `work_dir`, a journal that says "swapped" is finished through `finish` (given the
** journal's `completion`) and the workspace removed; a journal that says "swapping" is rolled back
** (idempotently, so a crash during recovery is recovered again) and the workspace removed, the
** queued request left for the normal apply; a workspace without a journal is stale and removed.
** Throws RestoreRollbackError, leaving the workspace, when the old files cannot be put back.
*/
SwapRecovery recover_interrupted_swaps(
    const std::filesystem::path& work_dir,
    const std::function<void(const nlohmann::json& completion)>& finish);

/// True when `work_dir` holds a "restore-" workspace (a swap journal, or a stale leftover).
bool has_restore_workspaces(const std::filesystem::path& work_dir);

}  // namespace quorvanta::backup
