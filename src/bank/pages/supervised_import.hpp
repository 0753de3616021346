#pragma once
/// Approving a file that the supervised browser downloaded: the checked file goes through the
/// ordinary import engine with transfer pairing and its undo journal, in one immediate write
/// transaction, and the run is marked imported.

#include <cstdint>
#include <filesystem>
#include <string>

#include "bank/browser/browser_runs.hpp"
#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::bank {

/// The name a download is parsed and labelled under: the bank's own file name, else the
/// file's, kept to plain file-name characters.
std::string approval_file_name(const BrowserRun& run, const std::filesystem::path& checked_path);

/// What an approval imported, and the file left to remove once it is committed.
struct ApprovedImport {
    std::int64_t imported = 0;
    std::int64_t matched = 0;
    std::int64_t review = 0;
    std::int64_t duplicates = 0;
    std::int64_t transfers_resolved = 0;
    std::filesystem::path file;
};

/*
** Imports the downloaded file of run `run_id` (which must exist) and commits: captures the
** undo state, parses the checked file with the connection's institution and account label,
** imports it under the batch label "supervised:{institution}:{file name}", pairs transfers,
** writes the undo journal and marks the run imported and its connection ready. Everything or
** nothing is written. Throws ValidationError "That captured file is no longer waiting for
** import.", the download path's and the parser's sentences, or "The supervised import did not
** create an audit batch."; file-system errors as they come.
*/
ApprovedImport import_downloaded_run(Db& db, const Config& config, std::int64_t run_id);

}  // namespace quorvanta::bank
