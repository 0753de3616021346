#pragma once
/// Downloading the accepted release archive, checking it against GitHub's size and digest, and
/// staging it for the next start.

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace quorvanta::updates {

/*
** Checks for a release and, when one is available, downloads, verifies and stages it, writing
** pending.json last. Returns the merged status (up to date, or staged). Throws UpdateError, each
** refusal recorded in the status file; an earlier staging and its pending.json stay as they were.
** Runs under the process's update mutex and then the update lock.
*/
nlohmann::json download_and_stage_update(const Config& config);

}  // namespace quorvanta::updates
