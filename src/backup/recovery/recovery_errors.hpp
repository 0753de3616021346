#pragma once
/// The failure kinds that the recovery pages show as a sentence beside the page instead of an
/// error page.

#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors.hpp"

namespace quorvanta::backup {

/*
** `RECOVERY_ERRORS`: operating-system and file-system failures (std::system_error), validation
** failures (ValidationError), database failures (DbError), damaged bundles and ZIP archives
** (BackupError) and other runtime failures. Every one of them is a std::runtime_error. An
** HttpError keeps its own answer; anything else (a logic fault) goes on to the error page.
**
** Runs `work` and returns the sentence of a recovery failure it threw, or none.
*/
template <class Work>
std::optional<std::string> recovery_failure(Work&& work) {
    try {
        work();
        return std::nullopt;
    } catch (const HttpError&) {
        throw;
    } catch (const std::runtime_error& failure) {
        return std::string(failure.what());
    }
}

}  // namespace quorvanta::backup
