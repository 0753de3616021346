/*
 * Runs programs of a release tree with a single check option and reduces the outcome to success or
 * failure. Both public checks go through runs_cleanly, which treats a failed start, a timeout and
 * a non-zero exit alike. self_check_tree throws at the first failing program, while
 * dependencies_available leaves the decision to its caller.
 */
#include "updates/program_checks.hpp"

#include <string>
#include <vector>

#include "core/process.hpp"
#include "updates/update_error.hpp"

namespace quorvanta::updates {

namespace {

// What a program of the tree needs to run here; the sanitizer settings let a checked build
// report as it would when started by hand.
const std::vector<std::string> CHECK_ENV = {
    "PATH", "HOME", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

bool runs_cleanly(const std::filesystem::path& program, const std::string& option,
                  std::chrono::seconds limit) {
    try {
        const process::Result result =
            process::run({.program = program,
                          .args = {option},
                          .inherit = CHECK_ENV,
                          .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                          .working_directory = program.parent_path()});
        // Both are tested, so a run that reached its limit fails whatever exit code is reported
        // for it.
        return !result.timed_out && result.exit_code == 0;
    } catch (const process::ProcessError&) {
        return false;
    }
}

}  // namespace

void self_check_tree(const std::filesystem::path& tree, const ProgramCheckLimits& limits) {
    // The limit applies to each program separately: with the default of 300 seconds, the two may
    // take about 600 together.
    for (const char* program : {"app", "quorvanta_updates"}) {
        if (!runs_cleanly(tree / program, "--self-check", limits.self_check)) {
            throw UpdateError("The staged update failed syntax validation.");
        }
    }
}

bool dependencies_available(const std::filesystem::path& tree, const ProgramCheckLimits& limits) {
    return runs_cleanly(tree / "app", "--check-dependencies", limits.dependencies);
}

}  // namespace quorvanta::updates
