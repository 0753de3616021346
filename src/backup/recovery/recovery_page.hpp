#pragma once
/// The recovery page ("Backup & recovery"): the local backups, the inspection of the selected
/// one, the restore state and the folders; the backup download and the backup-now action.

#include "web/router.hpp"

namespace quorvanta::backup {

/// GET /settings/recovery, GET /settings/recovery/backups/download and
/// POST /settings/recovery/backups.
void register_recovery_page(web::Blueprint& ledger);

}  // namespace quorvanta::backup
