#pragma once
/// Import undo: the journal of what one import changed in the journaled ledger tables (made by
/// the capture, import_undo_capture.hpp), its inspection, and the undo that puts the changes
/// back while nothing later depends on them.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "ledger/imports/import_undo_capture.hpp"

namespace quorvanta::ledger {

/// The tables an import journal covers, in the order undo restores them.
inline constexpr std::array<std::string_view, 12> JOURNAL_TABLES = {"categories",
                                                                    "category_aliases",
                                                                    "accounts",
                                                                    "account_aliases",
                                                                    "transactions",
                                                                    "transaction_splits",
                                                                    "reconciliation_queue",
                                                                    "reconciliation_events",
                                                                    "transfer_groups",
                                                                    "transfer_group_members",
                                                                    "month_reconciliations",
                                                                    "audit_log"};

/// An import that cannot be undone (or has no usable journal); the text is the owner's.
class ImportUndoError : public ValidationError {
public:
    using ValidationError::ValidationError;
};

/*
** The batch's undo state: `eligible`, `status` (`ready`, `blocked`, `undone`), `reason` and the
** counts `inserted`, `updated`, `deleted` (absent once undone). Only reads; its time grows with
** the journal and the tables it looks into, never with their product. Throws
** ImportUndoError when the batch has no usable journal ("That import does not have a rollback
** journal.", "That import rollback journal is damaged.", "... version is unsupported.", "... is
** invalid.").
*/
nlohmann::json inspect_import_undo(Db& db, std::int64_t batch_id);

/*
** Undoes the batch (deletes its inserted rows, restores its deleted and updated rows through
** the live columns), replaces the journal by its summary, writes the audit row and commits;
** begins an immediate transaction when none is open. A batch already undone is returned as is.
** Throws ImportUndoError with the blocking reason; any failure rolls back.
*/
nlohmann::json undo_import_batch(Db& db, std::int64_t batch_id);

}  // namespace quorvanta::ledger
