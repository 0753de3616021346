#pragma once
/// Applying a staged update before the server starts: the staged tree verified again and
/// self-checked, a complete rollback copy of every file it touches and of the database, then the
/// files replaced, leaving the update drained until its health check confirms or rolls it back.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "updates/program_checks.hpp"

namespace quorvanta::updates {

/// How an apply runs. `checkpoint` is called with the name of each point between the steps that
/// change the installation ("backed_up", "applying", "removed", "copied_one", "copied",
/// "awaiting_health"), so that a test can end the process there as a crash would.
struct ApplyOptions {
    ProgramCheckLimits limits{};
    std::function<void(std::string_view)> checkpoint{};
};

/*
** Entry point: applies the staged update of the data folder `data` to the installation `root`.
** Returns "restore_pending" (a queued restore goes first; nothing changes), "none" (nothing
** staged), "awaiting_health" (already applied), "rolled_back" (an interrupted apply was rolled
** back) or "applied". Begins the update drain when an update is staged and ends it for results
** other than "applied" and "awaiting_health".
** Throws UpdateError: a staged update that fails verification or its self-check is moved aside
** (failed-pending.json, status `error`) with nothing changed; any later failure first rolls the
** installation back. The drain stays after a failure.
*/
std::string apply_pending_update(const std::filesystem::path& root,
                                 const std::filesystem::path& data, const Environment& env,
                                 const ApplyOptions& options = {});

}  // namespace quorvanta::updates
