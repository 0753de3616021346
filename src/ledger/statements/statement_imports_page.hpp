#pragma once
/// The statement-history page: upload and preview, refresh, approval and the imported batches;
/// the evidence download of an imported batch; the Discover helper download.

namespace quorvanta::web {
class Blueprint;
}

namespace quorvanta::ledger {

/// Registers GET and POST /statement-imports, GET /statement-imports/<id>/evidence and
/// GET /statement-imports/discover-helper.zip on the `statement_imports` blueprint.
void register_statement_imports_page(web::Blueprint& statement_imports);

}  // namespace quorvanta::ledger
