#pragma once
/// Start-up of the profile database: the schema script, in-place upgrades of older profiles,
/// the seeds, and the small category functions that the ledger, receipts and reports share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::shell {

/// The whole schema script (schema.sql, embedded at build time).
extern const std::string_view SCHEMA;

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

/// The two points in start-up where the dated data migrations run.
enum class DatedMigrationPhase {
    BEFORE_CASH_ACCOUNT,  ///< after the category steps, before the Cash account is ensured
    AFTER_CASH_ACCOUNT,   ///< after the Cash account, before receipt item de-duplication
};

/// The dated migrations of each phase, in the order they run.
inline constexpr std::array<std::string_view, 8> DATED_MIGRATIONS_BEFORE_CASH_ACCOUNT = {
    "2026-08-discover-signs-and-transfer-exclusion",
    "2026-08-account-verification-transfer-exclusion",
    "2026-08-discover-card-scope-correction-v3",
    "2026-08-preserve-legacy-item-provenance-v2",
    "2026-08-reporting-kind-semantics-v2",
    "2026-08-recompute-receipt-product-names-v4",
    "2026-08-explicit-month-reconciliation",
    "2026-08-default-essential-categories-v1",
};
inline constexpr std::array<std::string_view, 10> DATED_MIGRATIONS_AFTER_CASH_ACCOUNT = {
    "2026-08-generic-account-balances-v1",
    "2026-08-high-confidence-account-types-v1",
    "2026-08-simplefin-investment-activity-v1",
    "2026-08-simplefin-investment-contribution-netting-v2",
    "2026-08-simplefin-liability-activity-v1",
    "2026-08-editable-product-catalog-v1",
    "2026-08-price-observation-provenance-v1",
    "2026-08-validate-baseline-reconciliations-v1",
    "2026-08-retire-flipp-cache-v1",
    "2026-08-remove-teller-provider-v1",
};

/*
** Creates the schema where absent, upgrades an older profile in place, seeds the household
** profile (named after `profile_name`, the PROFILE_NAME setting), the default categories, their
** aliases and the Cash account, runs the data migrations, and commits once at the end.
** Everything from the first data-changing statement on is one transaction; on any failure it is
** rolled back and the error propagates: StartupError with "Default category namespace is missing
** {name}.", "Default category merge chain contains a cycle." or "Default category merge target is
** missing.", or DbError.
*/
void init_db(Db& db, std::string_view profile_name);

/*
** The dated data migrations of one phase. Each is skipped when its name is in app_migrations
** and records its name when it has run. Runs inside init_db's transaction; never commits.
** None is built yet, so this does nothing and records nothing.
*/
void run_dated_migrations(Db& db, DatedMigrationPhase phase);

/// Whether a data migration of that name has been recorded in app_migrations.
bool is_migration_recorded(Db& db, std::string_view name);
/// Records a data migration as applied. Never commits.
void record_migration(Db& db, std::string_view name);

/*
** Deletes staged file imports and staged statement histories created more than a day ago
** (imported statement histories are kept), commits, and returns how many rows were deleted.
*/
int remove_expired_staged_imports(Db& db);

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

}  // namespace quorvanta::shell
