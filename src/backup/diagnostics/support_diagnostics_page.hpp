#pragma once
/// The support diagnostics download of the settings page.

#include "web/router.hpp"

namespace quorvanta::backup {

void register_support_diagnostics(web::Blueprint& ledger);

}  // namespace quorvanta::backup
