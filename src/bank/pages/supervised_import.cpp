/*
 * Turns a download still in the `downloaded` state into ledger rows inside one write transaction.
 * The run row supplies the path, the institution and the account label; the path is checked before
 * the file is read, and the parsed rows go to the import engine and then to transfer pairing. The
 * commit comes last, so a throw at an earlier step leaves nothing committed.
 */
#include "bank/pages/supervised_import.hpp"

#include "core/errors.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/imports/import_engine.hpp"
#include "ledger/imports/import_undo_capture.hpp"
#include "ledger/imports/imports_page.hpp"
#include "ledger/transfers/transfers.hpp"

namespace quorvanta::bank {

std::string approval_file_name(const BrowserRun& run, const std::filesystem::path& checked_path) {
    // The bank names the file; only its plain characters reach labels and the row sources.
    std::string name = ledger::safe_upload_filename(run.original_filename.value_or(""));
    if (name.empty()) name = ledger::safe_upload_filename(checked_path.filename().string());
    return name;
}

ApprovedImport import_downloaded_run(Db& db, const Config& config, std::int64_t run_id) {
    // Takes the write lock before the status is read, so two approvals of the same run can't both
    // find it `downloaded`.
    db.begin_immediate();
    // Must come before the import: this is the earlier state that the undo journal below is
    // written from.
    const auto before = ledger::capture_import_state(db);
    const std::optional<BrowserRun> run = find_run(db, run_id);
    if (!run || run->status != "downloaded") {
        throw ValidationError("That captured file is no longer waiting for import.");
    }
    const std::filesystem::path file =
        safe_download_path(run->downloaded_path, config.path("BANK_SYNC_DOWNLOAD_DIR"));
    const std::string filename = approval_file_name(*run, file);
    const ledger::ParseResult parsed =
        ledger::parse_file(filename, read_download(file), run->institution, run->account_label);
    const ledger::ImportResult result = ledger::import_transactions(
        db, parsed.transactions, "supervised:" + run->institution + ":" + filename, false);
    const ledger::TransferResolution pairing = ledger::auto_reconcile_transfers(db);
    // The journal is filed under the batch id, so a result without one ends the approval before
    // the commit.
    if (!result.batch_id) {
        throw ValidationError("The supervised import did not create an audit batch.");
    }
    ledger::save_import_journal(db, *result.batch_id, *before);
    ApprovedImport approved{.imported = result.imported,
                            .matched = result.matched,
                            .review = result.review,
                            .duplicates = result.duplicates,
                            .transfers_resolved = pairing.resolved,
                            .file = file};
    mark_run_imported(db, run_id,
                      "Imported " + std::to_string(approved.imported) + "; merged " +
                          std::to_string(approved.matched) + "; queued " +
                          std::to_string(approved.review) + "; duplicates " +
                          std::to_string(approved.duplicates) + "; automatically resolved " +
                          std::to_string(approved.transfers_resolved) + " transfer side(s).");
    db.commit();
    return approved;
}

}  // namespace quorvanta::bank
