#pragma once
/// Confirming an applied update after a healthy start, and rolling an unconfirmed one back to
/// the files and database it replaced.

#include <filesystem>
#include <string>

#include "core/config.hpp"
#include "updates/program_checks.hpp"
#include "updates/update_paths.hpp"

namespace quorvanta::updates {

/*
** The rollback itself, under locks the caller holds: with apply-state.json in state `applying`
** or `awaiting_health`, restores every recorded file, the previous installed manifest and the
** database, records the state `rolled_back`, moves pending.json to failed-pending.json, rewrites
** status.json (`rolled_back`, the failed version blocked) and removes the rollback folder.
** Returns "rolled_back", or "none" without such a state. Throws UpdateError with the owner's
** sentence, leaving apply-state.json as it was so that it can be tried again.
*/
std::string rollback_applied_update(const UpdatePaths& paths, const ProgramCheckLimits& limits);

/*
** Entry point: confirms the update waiting for its health check when the installed version
** file names it. Returns "confirmed" or "none", then ends the update drain (a restore drain
** stays). Throws UpdateError, keeping the drain.
*/
std::string confirm_applied_update(const std::filesystem::path& root,
                                   const std::filesystem::path& data, const Environment& env);

/// Entry point: rolls back an unconfirmed update; returns "rolled_back" or "none", then ends the
/// update drain (a restore drain stays). Throws UpdateError, keeping the drain.
std::string rollback_unconfirmed_update(const std::filesystem::path& root,
                                        const std::filesystem::path& data, const Environment& env,
                                        const ProgramCheckLimits& limits = {});

}  // namespace quorvanta::updates
