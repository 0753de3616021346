#pragma once
/// The imports page: upload, staged preview, approval and direct import, the recent batches
/// with their undo state, the review queue and its decisions, and the undo action.

#include <string>
#include <string_view>

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::ledger {

/// The plain file name an upload is stored and imported under ("" when nothing usable is left).
std::string safe_upload_filename(std::string_view name);

/// Registers GET and POST /imports, POST /imports/batches/<id>/undo and
/// POST /imports/review/<id>/<action>.
void register_imports_page(web::Blueprint& ledger);

}  // namespace quorvanta::ledger
