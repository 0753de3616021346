#pragma once
/// The categories themselves: the defaults every profile starts with, import aliases, the one
/// category order, and finding or creating a category by name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Categories every profile starts with.
inline constexpr std::array<std::string_view, 23> DEFAULT_CATEGORIES = {
    "Auto",      "Clothes",  "Dates",      "Eating Out",     "Education",  "Entertainment",
    "Gas",       "Gift",     "Groceries",  "Health",         "Home",       "Income",
    "Insurance", "Internet", "Medication", "Mortgage + HOA", "Phone Bill", "Rent",
    "Refunds",   "Tax",      "Transfers",  "Utilities",      "Vacation",
};

/// Default categories that count as essential spending (used by a dated migration).
inline constexpr std::array<std::string_view, 13> DEFAULT_ESSENTIAL_CATEGORIES = {
    "Auto",      "Gas",      "Groceries",  "Health",         "Home",
    "Insurance", "Internet", "Medication", "Mortgage + HOA", "Phone Bill",
    "Rent",      "Tax",      "Utilities",
};

/// An import name that means a canonical category.
struct CategoryAlias {
    std::string_view alias;
    std::string_view canonical;
};

/// Aliases kept pointing at their canonical category on every start, in this order.
inline constexpr std::array<CategoryAlias, 11> CATEGORY_ALIASES = {{
    {"Awards and Rebate Credits", "Refunds"},
    {"Date", "Dates"},
    {"Gasoline", "Gas"},
    {"Auto Loan Payment", "Auto"},
    {"Payments and Credits", "Transfers"},
    {"Restaurant", "Eating Out"},
    {"Restaurants", "Eating Out"},
    {"Roth 401K", "Transfers"},
    {"Roth IRA", "Transfers"},
    {"Supermarket", "Groceries"},
    {"Supermarkets", "Groceries"},
}};

/// Categories of older profiles that are made inactive on every start.
inline constexpr std::array<std::string_view, 3> LEGACY_HIDDEN_CATEGORIES = {
    "Government Services", "Hiking", "Merchandise"};

/*
** Seeds the default categories once, numbers the category order once, points every alias of
** CATEGORY_ALIASES at its canonical category (making a category of the alias's name inactive)
** and makes the legacy hidden categories inactive. Runs inside start-up's transaction; never
** commits. Throws StartupError "Default category namespace is missing {name}.", "Default
** category merge chain contains a cycle." or "Default category merge target is missing.".
*/
void ensure_default_categories(Db& db);

/*
** The id of the active category of that name (trimmed, case-insensitive), creating it at the
** end of the category order when no category of that name exists. A name that is an alias
** resolves to the alias's category, or to none when that category is inactive; nothing is
** created for an alias, a blank name or an inactive category. Never commits.
*/
std::optional<std::int64_t> get_or_create_category(Db& db, std::string_view name);

/*
** The active categories (id, name, essential, display_order) in the one category order:
** display_order, then name case-insensitively, then id. Without `include_transfers` the
** category "Transfers" is left out.
*/
std::vector<Row> active_category_rows(Db& db, bool include_transfers = true);

/// The category names in the category order; only active ones unless `include_inactive`.
std::vector<std::string> ordered_category_names(Db& db, bool include_inactive = false);

/*
** True when the description holds one of the whole words "refund", "refunded", "returned" or
** "rebate", or the whole word "return" outside a "tax return" (letter case ignored).
*/
bool is_explicit_refund(std::string_view description);

}  // namespace quorvanta::ledger
