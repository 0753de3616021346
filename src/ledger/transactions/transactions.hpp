#pragma once
/// Transactions entered and changed by hand: the add and edit form values, name references,
/// edits with their duplicate and transfer-pair rules, deletion, restoring a soft duplicate and
/// bulk categorisation. Every function leaves the commit to its caller.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::ledger {

/// The stored reporting kinds; `auto` infers the kind from the amount and the category.
inline constexpr std::array<std::string_view, 7> REPORTING_KINDS = {
    "auto", "income", "expense", "refund", "transfer", "loan", "asset_sale"};

/// The most rows one bulk categorisation may change.
inline constexpr std::size_t BULK_CATEGORIZE_LIMIT = 200;

/// The fields of the add and edit forms as they were sent (none for a field not sent).
struct TransactionFormInput {
    std::optional<std::string> merchant;
    std::optional<std::string> posted_date;
    std::optional<std::string> amount;
    std::optional<std::string> direction;
    std::optional<std::string> status;
    std::optional<std::string> reporting_kind;
    std::optional<std::string> category;
    std::optional<std::string> account;
    std::optional<std::string> notes;
    std::optional<std::string> retirement_excluded;
};

/// Checked form values, with the amount's sign and the exclusion made consistent with the kind.
struct TransactionFormValues {
    std::string merchant;
    std::string posted_date;
    std::int64_t amount_cents = 0;
    std::string status = "cleared";
    std::string reporting_kind = "auto";
    std::string category;  ///< trimmed name; empty for none
    std::string account;   ///< trimmed name; empty for none
    std::string notes;
    bool retirement_excluded = false;
    bool excluded_from_reports = false;
};

/// A step that the receipt records take for a transaction inside the same write.
using TransactionReceiptStep = std::function<void(Db&, std::int64_t transaction_id)>;

/// True for "YYYY-MM-DD" naming a real calendar day.
bool is_iso_date(std::string_view text);

/*
** Checks the add and edit form fields. Throws ValidationError "Merchant is required.",
** "Enter a valid date.", "Enter a valid amount. " followed by the number parser's sentence, or
** "Amount must be greater than zero.".
*/
TransactionFormValues read_transaction_form(const TransactionFormInput& input);

/*
** The id for a typed category or account name, creating what is missing. `table` is
** "categories" (through get_or_create_category: none for an alias of an archived category or an
** archived category of that name) or "accounts" (an existing account of that name without regard
** to case, else a new one with every default). An empty name gives none. Any other table throws
** std::invalid_argument "Unexpected reference table". Never commits.
*/
std::optional<std::int64_t> _reference_id(Db& db, std::string_view table, std::string_view name);

/// The stored row of a transaction, or none.
std::optional<Row> transaction_row(Db& db, std::int64_t transaction_id);

/// Every soft duplicate (id, posted_date, merchant, amount_cents), by posted date, then id.
std::vector<Row> soft_duplicate_rows(Db& db);

/*
** Inserts a hand-made transaction (source `manual`, raw description = merchant) with the
** optional stored receipt file name, runs `link_receipt` on the new row, audits
** `transaction` / `created` and returns the id. Never commits.
*/
std::int64_t add_transaction(Db& db, const TransactionFormValues& values,
                             const std::optional<std::string>& receipt_path = std::nullopt,
                             const TransactionReceiptStep& link_receipt = {});

/*
** Writes the edit form onto an existing row. Throws ValidationError "That transaction no longer
** exists.", "Restore this linked duplicate before changing its date, merchant, or amount.",
** "Restore or review linked duplicate records before changing this transaction's date,
** merchant, or amount." or "Update or remove this transaction's category split before changing
** its amount.". A member of a transfer group whose amount, account or kind (no longer
** `transfer`) changes takes its whole group apart first (audited). A new category is recorded as
** a `category_manual` event. `receipt_path` replaces the stored file only when given;
** `receipts` runs after the write and before the `transaction` / `updated` audit. Never commits.
*/
void update_transaction(Db& db, std::int64_t transaction_id, const TransactionFormValues& values,
                        const std::optional<std::string>& receipt_path = std::nullopt,
                        const TransactionReceiptStep& receipts = {});

/*
** Deletes a transaction (its splits and transfer memberships go with it) after
** `detach_receipts` has run on it, and audits `transaction` / `deleted`. Throws ValidationError
** "That transaction no longer exists." or, for a row that soft duplicates point at, "This
** canonical transaction has linked duplicate records. Restore or review those links before
** deleting it.". Never commits.
*/
void delete_transaction(Db& db, std::int64_t transaction_id,
                        const TransactionReceiptStep& detach_receipts = {});

/*
** Makes a soft duplicate a counted row again: clears its link, records a `duplicate_restored`
** event (which keeps it out of later deduplication) and audits it. Throws ValidationError "That
** transaction no longer exists." or "That transaction is already a separate ledger entry.".
** Never commits.
*/
void restore_duplicate(Db& db, std::int64_t transaction_id);

/*
** Whether bulk categorisation would accept the row: counted, uncategorised, not excluded from
** reports and of kind auto, income, expense or refund. Reads `duplicate_of_id`, `category_id`,
** `excluded_from_reports` and `reporting_kind` of the row.
*/
bool is_bulk_categorizable(const Row& row);

/*
** Sets one active, non-transfer category on uncategorised rows, in ascending id order, each
** audited `transaction` / `bulk_categorized`; repeated ids count once. Throws ValidationError
** "Select at least one uncategorized transaction.", "Categorize at most 200 transactions at a
** time.", "Choose an active spending or income category." or "One of the selected transactions
** changed or is not eligible for bulk categorization." (then nothing changes). Writes no
** `category_manual` event, so bulk choices never teach the learned categoriser. Never commits.
*/
int bulk_categorize_transactions(Db& db, const std::vector<std::int64_t>& transaction_ids,
                                 std::int64_t category_id);

}  // namespace quorvanta::ledger
