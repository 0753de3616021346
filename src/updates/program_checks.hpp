#pragma once
/// The checks an update runs with the programs of a release tree: the self-check of the staged
/// programs before anything changes, and the dependency check of a changed locked list.

#include <chrono>
#include <filesystem>

namespace quorvanta::updates {

/// Time limits of the checks.
struct ProgramCheckLimits {
    std::chrono::seconds self_check{300};
    std::chrono::seconds dependencies{900};
};

/*
** Runs `app --self-check` and `quorvanta_updates --self-check` of the tree at `tree` (each must
** start, run and exit 0 within the limit). Throws UpdateError "The staged update failed syntax
** validation." otherwise.
*/
void self_check_tree(const std::filesystem::path& tree, const ProgramCheckLimits& limits);

/*
** Runs `app --check-dependencies` of the tree at `tree` within the limit. False when it cannot
** start, runs out of time or exits other than 0.
*/
bool dependencies_available(const std::filesystem::path& tree, const ProgramCheckLimits& limits);

}  // namespace quorvanta::updates
