#pragma once
/// Start-up repairs of receipt item rows kept by older versions.

#include "core/db.hpp"

namespace quorvanta::receipts {

/// Receipt items take the category of the one saved split made from them. Never commits.
void backfill_item_categories_from_splits(Db& db);

/// Older readers could store one source line twice; the first stays, the others are kept for
/// audit but leave price history, which lets the unique fingerprint index be created. Never
/// commits.
void exclude_duplicate_source_rows(Db& db);

}  // namespace quorvanta::receipts
