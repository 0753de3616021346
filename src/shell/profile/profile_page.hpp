#pragma once
/// The household-identity and display-preference forms, and the settings page that holds them.

#include "web/router.hpp"

namespace quorvanta::shell {

void register_profile_pages(web::Blueprint& ledger);

}  // namespace quorvanta::shell
