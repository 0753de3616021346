#pragma once
/// Files staged for an import preview, kept until they are approved, discarded or expire.

#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// A staged file as the preview stored it.
struct StagedImport {
    std::string filename;
    std::string content;
    std::string institution;
    std::string account_label;
};

/*
** Stores the file for a preview under a new random token, with the SHA-256 of its bytes, and
** returns the token. Never commits.
*/
std::string stage_import(Db& db, std::string_view filename, std::string_view content,
                         std::string_view institution, std::string_view account_label);

/*
** The staged file of a preview token. Throws ValidationError "That staged preview is invalid or
** has expired." for a token of the wrong form or one with no staged file, and "The staged import
** failed its integrity check." when the bytes no longer match their digest. Only reads.
*/
StagedImport staged_import(Db& db, std::string_view token);

/// Removes the staged file of the token, if any. Never commits.
void discard_staged_import(Db& db, std::string_view token);

/*
** Deletes staged file imports and staged statement histories created more than a day ago
** (imported statement histories are kept), commits, and returns how many rows were deleted.
*/
int remove_expired_staged_imports(Db& db);

}  // namespace quorvanta::ledger
