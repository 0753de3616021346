#pragma once
/// Administration of categories: the name form and the one case-insensitive namespace that names
/// share with import aliases, the order revision that guards the shared order, creating,
/// updating, moving and flagging categories as essential. Every function writes its audit rows on
/// the caller's connection and leaves the commit to the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// Longest category name, in characters.
inline constexpr std::size_t CATEGORY_NAME_LIMIT = 80;
/// Bounds of a category's display order.
inline constexpr std::int64_t CATEGORY_ORDER_MAX = 10000;

/*
** The category name as stored: runs of white space collapsed to one blank and trimmed. Throws
** ValidationError "Enter a category name.", "Category names must be 80 characters or fewer." or
** "Category names cannot contain control characters.".
*/
std::string category_name_form(std::string_view raw);

/// True for a name that has reporting behaviour (income, refunds, groceries, transfers; any case).
bool is_protected_category_name(std::string_view name);

/*
** The order revision: SHA-256 (lowercase hex) of the active categories in the category order,
** each written "{id}:{display_order}", joined by ",". Only reads.
*/
std::string category_order_revision(Db& db);

/// The active category ids in the category order.
std::vector<std::int64_t> active_category_ids(Db& db);

/*
** Claims a name for a new category (no id) or for category `category_id`: refuses
** "Uncategorized", a name another category has, and an alias of another category; an alias of
** the category itself is deleted so the name becomes its own. Throws ValidationError "Uncategorized
** is reserved for activity that still needs a category.", "That category name is already in use."
** or "{name} is already an import alias for {category}. Choose another category name.". Never
** commits.
*/
void claim_category_name(Db& db, std::string_view name, std::optional<std::int64_t> category_id);

/// The whole `categories` row, or none.
std::optional<Row> category_row(Db& db, std::int64_t category_id);

/// A category as created or saved.
struct SavedCategory {
    std::int64_t id = 0;
    std::string name;
    bool active = true;
};

/*
** Creates an active category at the end of the active order (the highest display order plus 10,
** or 10) and audits `category` / `created`. Throws ValidationError from the name form and the
** claim ("That category name is already in use." also for a store uniqueness failure). Never
** commits.
*/
SavedCategory create_category(Db& db, std::string_view name, bool essential);

/// The edit form of one category, as sent.
struct CategoryEdit {
    std::string name;
    bool active = false;
    bool essential = false;
    std::string order_revision;  ///< empty: the display order is not edited
    std::string display_order;
};

/*
** Saves one category's name, active and essential flags and display order, checked in this
** order: a stale revision, the name form, the display order (0 to 10,000), a merged category,
** protected names (no rename beyond letter case, no archive), archiving while an active
** commitment uses it, and the claim of the name. A real rename leaves the old name as an alias of
** the category and carries the queue's and the receipt people's category names along; archiving
** removes it from the receipt people's defaults. Audits `category` / `updated`. Throws
** ValidationError with the owner's sentence ("That category no longer exists." for an unknown id).
** Never commits.
*/
SavedCategory update_category(Db& db, std::int64_t category_id, const CategoryEdit& edit);

/*
** Swaps an active category with its neighbour in the category order and renumbers every active
** category 10, 20, 30 ...; audits `category_order` / `reordered`. Returns false, changing
** nothing, when the category is not active. Throws ValidationError "Category order changed in
** another page. Review the latest order and try again." (a revision other than the current one)
** or "That category is already at the end of the list.". Never commits.
*/
bool move_category(Db& db, std::int64_t category_id, bool up, std::string_view order_revision);

/*
** Makes exactly the given categories essential and audits `essential_categories` / `updated`
** (entity "profile") with the essential ids before and after, sorted. Throws ValidationError "One
** of the selected essential categories is no longer active. Refresh and try again." when one of
** them is not an active category, before anything is written. Never commits.
*/
void save_essential_categories(Db& db, const std::vector<std::int64_t>& category_ids);

/// One category as the settings page shows it.
struct ManagedCategory {
    Row row;  ///< the whole `categories` row
    std::int64_t transaction_count = 0;
    std::int64_t split_count = 0;
    std::int64_t item_count = 0;
    std::int64_t commitment_count = 0;
    std::optional<std::string> merged_into_name{};
    std::vector<std::string> aliases{};  ///< import aliases, by name
};

/// Every category, active first, then in the category order, with what uses it. Only reads.
std::vector<ManagedCategory> managed_categories(Db& db);

}  // namespace quorvanta::ledger
