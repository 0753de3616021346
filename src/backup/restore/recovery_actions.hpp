#pragma once
/// The recovery actions that post to the `ledger` blueprint: portable-profile export and import,
/// queueing and cancelling a restore. Each answers the owner's local computer only and goes back
/// to the recovery page.

#include "web/router.hpp"

namespace quorvanta::backup {

/// The recovery page, where every action goes back to.
inline constexpr std::string_view RECOVERY_PAGE_PATH = "/settings/recovery";

void register_recovery_actions(web::Blueprint& ledger);

}  // namespace quorvanta::backup
