#pragma once
/// The checks an undo makes against the ledger as it is now: the journaled rows still as the
/// import left them, and nothing done later that depends on them. Each costs time in proportion
/// to the journal and the tables it reads, never to their product.

#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "ledger/imports/import_undo_journal.hpp"

namespace quorvanta::ledger::undo_detail {

/// What the journaled rows of one section must be now.
enum class Expect { SAME, ABSENT };

/*
** The position of the first of `rows` (row texts of `table`, in journal order) that is not as
** expected now: SAME, a row with that key and exactly those values; ABSENT, no row with that
** key. `rows.size()` when all hold. Only reads.
*/
std::size_t first_failing_row(Db& db, const JournalTable& table,
                              const std::vector<std::string_view>& rows, Expect expect);

/*
** The first later dependency that blocks the undo, as the owner's sentence: later rows that
** refer to rows the import made or changed, a month closed since, a statement reconciliation
** over an imported date. Only reads.
*/
std::optional<std::string> later_dependency(Db& db, const Journal& journal);

}  // namespace quorvanta::ledger::undo_detail
