#pragma once
/// Start-up recovery of receipt deletions that stopped between renaming the file to its
/// deletion tombstone and removing the tombstone after the commit.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::receipts {

/// What one recovery pass did.
struct RecoveryResult {
    int restored = 0;    ///< tombstones renamed back onto their missing stored file
    int erased = 0;      ///< tombstones deleted
    int conflicted = 0;  ///< tombstones left alone for the owner to inspect
    nlohmann::json to_json() const;
};

/*
** The stored name inside a deletion tombstone name (".<stored>.delete-<16 lowercase hex>.tmp"),
** or none when the whole name is not one.
*/
std::optional<std::string> tombstone_stored_name(std::string_view name);

/*
** Finishes or reverses every interrupted deletion in the folder: a tombstone whose receipt row
** still exists goes back under its stored name when its content matches the row, a tombstone
** whose row is gone is deleted, and anything it cannot prove is only counted. Reads only.
*/
RecoveryResult reconcile_receipt_deletion_tombstones(Db& db,
                                                     const std::filesystem::path& receipt_dir);

}  // namespace quorvanta::receipts
