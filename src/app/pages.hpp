#pragma once
/// The page blueprints of every area, registered by the composition root.

#include "web/app.hpp"

namespace quorvanta::app {

/// Registers the `ledger`, `planning_state` and `statement_imports` blueprints and the ledger's
/// page values.
void register_pages(web::App& app);

}  // namespace quorvanta::app
