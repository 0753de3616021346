#pragma once
/// The accounts and categories an import names by text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger {

/*
** The account an import label means: none for an absent or blank label; else the account the
** institution's alias (trimmed label) points at; else the account of that name (case-insensitive;
** an inactive one is used unchanged), created with the table's defaults when missing. Never
** commits.
*/
std::optional<std::int64_t> account_for_import(Db& db, const std::optional<std::string>& label,
                                               std::string_view institution_key);

/*
** Finds or creates a reference row by name: `accounts` through `get_or_create_account`,
** `categories` through `get_or_create_category`. None for a blank name. Never commits. Throws
** std::invalid_argument "Unexpected reference table" for any other table.
*/
std::optional<std::int64_t> get_or_create(Db& db, std::string_view table, std::string_view name);

}  // namespace quorvanta::ledger
