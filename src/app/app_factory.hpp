#pragma once
/// Builds the one application object of the process: configuration, queued start-up work,
/// private folders, blueprints, request policy, schema and background threads, in that order.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "shell/config.hpp"
#include "web/app.hpp"

namespace quorvanta::app {

/// The folder that holds the installation's `quorvanta_app` data (templates, static files).
std::filesystem::path default_project_root();

/*
** Runs every start-up step and returns the application. With `overrides` (even an empty
** object) the connector file is not read, the session secret is random, and the given keys
** replace the environment's, the dependent locations derived again from them. Throws
** StartupError (or the failing step's own error) when start-up cannot go on; nothing is left
** half-created in the database.
*/
std::unique_ptr<web::App> create_app(
    const std::optional<nlohmann::json>& overrides = std::nullopt,
    const Environment& env = process_environment(),
    const std::filesystem::path& project_root = default_project_root());

}  // namespace quorvanta::app
