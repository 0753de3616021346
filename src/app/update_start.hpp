#pragma once
/// Starting Quorvanta through the update bootstrap: the staged update applied, the server
/// started with a start-up checkout id, its health probed, the update confirmed or rolled back
/// (and the restored version started), then the server served until it ends.

#include <chrono>
#include <filesystem>
#include <iosfwd>

#include "core/config.hpp"

namespace quorvanta::app {

struct StartOptions {
    /// How long a started server has to answer its health probe.
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(120)};
    /// Pause between two probes.
    std::chrono::milliseconds probe_pause{250};
};

/*
** Runs `quorvanta_updates start ROOT DATA`: applies (a failed apply is rolled back), starts
** `ROOT/app` with FINANCE_DATA_DIR set to DATA and a fresh FINANCE_STARTUP_CHECKOUT_ID, and,
** when an update awaits its health check, probes GET /health with X-Quorvanta-Startup-Probe: a
** healthy answer of the new version confirms it; anything else stops that server, rolls the
** update back and starts the restored version. Then waits for the server, passing on SIGINT,
** SIGTERM and SIGHUP, and returns its exit status. Sentences of refusals go to `errors`.
*/
int start_with_update(const std::filesystem::path& root, const std::filesystem::path& data,
                      const Environment& env, const StartOptions& options, std::ostream& errors);

}  // namespace quorvanta::app
