/*
 * Turns a name from imported text into a row id, leaving lookup and creation to the account and
 * category functions.
 */
#include "ledger/imports/import_references.hpp"

#include <stdexcept>

#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/categories/categories.hpp"

namespace quorvanta::ledger {

std::optional<std::int64_t> account_for_import(Db& db, const std::optional<std::string>& label,
                                               std::string_view institution_key) {
    if (!label) return std::nullopt;
    const std::string name = text::trim(*label);
    if (name.empty()) return std::nullopt;
    // The alias must be tried first: the call below finds or creates an account for the name, so
    // an alias would never be consulted after it.
    if (const auto aliased = account_for_alias(db, institution_key, name)) return aliased;
    return get_or_create_account(db, name);
}

/*
** The table name never reaches SQL: it only chooses the owner's function.
*/
std::optional<std::int64_t> get_or_create(Db& db, std::string_view table, std::string_view name) {
    if (table == "categories") return get_or_create_category(db, name);
    // The comparison is exact, so "Accounts" throws before anything is created.
    if (table != "accounts") throw std::invalid_argument("Unexpected reference table");
    return get_or_create_account(db, name);
}

}  // namespace quorvanta::ledger
