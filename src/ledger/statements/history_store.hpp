#pragma once
/// The staged and imported statement-history uploads (`statement_history_imports`): the one
/// module that reads and writes that table. Nothing here commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "ledger/statements/statement_record.hpp"

namespace quorvanta::ledger {

/// An upload batch that is still staged and less than a day old.
struct StagedHistory {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::vector<Statement> statements;
    std::string preview_digest;
};

/// What a new staged batch holds.
struct NewStagedHistory {
    std::int64_t account_id = 0;
    std::vector<std::string> filenames;
    std::string evidence_zip;
    std::vector<Statement> statements;
    std::string preview_digest;
};

/// An imported batch as the page lists it.
struct ImportedHistory {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::string imported_at;
    std::vector<std::string> filenames;
};

/// Stores a staged batch under a new random token (32 random bytes, URL-safe Base64) and
/// returns the token.
std::string insert_staged_history(Db& db, const NewStagedHistory& batch);

/// The staged batch of a token when it is still staged and less than a day old. Only reads.
std::optional<StagedHistory> staged_history(Db& db, std::string_view token);

/// Replaces a staged batch's preview digest.
void replace_preview_digest(Db& db, std::int64_t batch_id, std::string_view digest);

/// Marks a staged batch imported now.
void mark_history_imported(Db& db, std::int64_t batch_id);

/// Deletes staged batches created more than a day ago (imported ones stay) and returns how
/// many.
int remove_expired_staged_histories(Db& db);

/// The newest imported batches, newest first. Only reads.
std::vector<ImportedHistory> imported_histories(Db& db, int limit);

/// The evidence ZIP of an imported batch, or std::nullopt. Only reads.
std::optional<std::string> imported_history_evidence(Db& db, std::int64_t batch_id);

}  // namespace quorvanta::ledger
