#pragma once
/// Statement-history imports: staging an upload of statement files for one account, and
/// approving what its preview showed as statement reconciliations and dated boundary balances.
/// Existing statements and balances are never overwritten. Nothing here commits.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// An uploaded file: its safe name and its bytes.
using StatementUpload = std::pair<std::string, std::string>;

/*
** Reads the files, checks that their statements belong to this account's one institution and
** side, removes repeated statements, orders them by start and end, and stores the batch with its
** evidence ZIP and the digest of its preview under a new token, which it returns. Throws
** ValidationError "Choose an active account.", "Import up to 24 files totaling no more than 10
** MB at a time.", "{file name}: {sentence}", "Import at most 120 statements at a time.", "These
** statements do not match the selected account's asset/liability type.", "Import statement
** history for one institution and account at a time.", "Choose the Discover account for these
** statements." or a preview sentence. Never commits.
*/
std::string stage_history(Db& db, std::int64_t account_id,
                          const std::vector<StatementUpload>& files);

/// What an approval saved.
struct HistoryImportCounts {
    int reconciled = 0;
    int draft = 0;
    int balances = 0;
};

/*
** Saves the selected statements (indices into the staged list) of a staged batch whose preview
** is unchanged, each as a reconciliation (reconciled only with `coverage_confirmed` and no
** difference), writes the boundary balances of dates that have none, marks the batch imported
** and audits it. Throws ValidationError "This preview expired or was already imported. Upload
** the files again.", "The ledger, balances, or reconciliation changed after this preview.
** Refresh the preview before importing.", "Choose at least one statement to import.",
** "Existing or conflicting statements cannot be overwritten by this import." or a sentence of
** the saves. Never commits.
*/
HistoryImportCounts approve_history(Db& db, std::string_view token,
                                    const std::vector<std::int64_t>& selected,
                                    bool coverage_confirmed);

}  // namespace quorvanta::ledger
