#pragma once
/// The page blueprints of every subsystem. Declared here so that the factory can register them;
/// defined in src/routes, above the domain folders, which may depend on the shell but not the
/// other way round.

#include "web/app.hpp"

namespace quorvanta::shell {

/// Registers the `ledger`, `planning_state` and `statement_imports` blueprints.
void register_pages(web::App& app);

}  // namespace quorvanta::shell
