#pragma once
/// The import engine: parsed rows written into the ledger in one transaction (known identities,
/// statement evidence, the review queue, merges into provisional rows, learned categories), with
/// the Venmo settlement pass that ends every run.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

/*
** Writes the rows into the ledger in file order and returns the counters with the new
** `import_batches` id (a run without rows still writes a batch). Writes `transactions`,
** `reconciliation_queue`, `reconciliation_events`, `import_batches`, `accounts`, `categories`
** and the audit row of a released review identity; every run ends with the Venmo settlement
** pass. Begins an immediate transaction when none is open; commits only with `commit`. On any
** failure it rolls the connection back (the caller's open work included) and rethrows.
*/
ImportResult import_transactions(Db& db, const ParsedRows& transactions, std::string_view filename,
                                 bool commit = true);

}  // namespace quorvanta::ledger
