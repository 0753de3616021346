#pragma once
/// The record of each import run: its file and counters.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

/// Records one run of the file with its counters and returns the new `import_batches` id.
/// Never commits.
std::int64_t record_import_batch(Db& db, std::string_view filename, const ImportResult& counts);

/// The newest `limit` batches, newest first (every column). Only reads.
std::vector<Row> recent_import_batches(Db& db, int limit);

/// How many import batches the profile holds. Only reads.
std::int64_t import_batch_count(Db& db);

}  // namespace quorvanta::ledger
