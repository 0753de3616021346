#pragma once
/// The capture around one import: which rows of the journaled tables the import touches, and
/// the journal of its differences made from those rows alone.

#include <cstdint>
#include <memory>
#include <string>

#include "core/db.hpp"

namespace quorvanta::ledger {

/*
** Watches one connection from the start of an import's write transaction until its journal is
** saved, noting every row of the journaled tables that is inserted, updated or deleted (by the
** import, the schema's triggers or cascading keys alike). It keeps row ids only, so it grows with
** what the import touches, never with the profile. One capture per connection at a time.
*/
class ImportCapture {
public:
    struct Impl;
    explicit ImportCapture(std::unique_ptr<Impl> impl);
    ~ImportCapture();
    ImportCapture(const ImportCapture&) = delete;
    ImportCapture& operator=(const ImportCapture&) = delete;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

/*
** Starts the capture: must be called at the start of the import's write transaction, before
** anything is written in it (the state before the import is what the database holds
** committed). Reads the journaled tables' descriptions and writes nothing. Throws
** ImportUndoError "Import undo cannot inspect {table}." or "Import undo requires a primary key
** on {table}.", and std::logic_error when no write transaction is open.
*/
std::unique_ptr<ImportCapture> capture_import_state(Db& db);

/*
** Ends the capture and stores the differences it saw as the batch's `import_batch_undo` row
** (status `ready`): for each touched row its state before (read committed, through a second
** read-only connection to the same file) and now. Returns the journal's text. Never commits.
*/
std::string save_import_journal(Db& db, std::int64_t batch_id, ImportCapture& before);

}  // namespace quorvanta::ledger
