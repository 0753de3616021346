#pragma once
/// The category settings page: adding, editing, archiving, reordering and merging categories.

#include "web/router.hpp"

namespace quorvanta::ledger {

/// Registers GET /settings/categories and its four actions on the `ledger` blueprint.
void register_categories_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
