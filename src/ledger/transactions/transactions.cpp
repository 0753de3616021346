/*
 * Turns typed form input into checked values and carries out the manual life of a transaction:
 * adding, editing, deleting, restoring from a duplicate link and categorising in bulk. Form values
 * flow from read_transaction_form into the add and update functions, which resolve names to ids,
 * write the row, run the caller's receipt step and audit the result. Refusals are thrown before
 * the row is written. Each operation runs several statements without opening a transaction itself,
 * so the caller must group them if they are to succeed or fail together.
 */
#include "ledger/transactions/transactions.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transfers/transfer_groups.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

std::string now_timestamp() { return clock::sql_timestamp(clock::now()); }

// The match is exact and case-sensitive, so "Income" is not a known kind and the form reader falls
// back to auto.
bool is_known_kind(std::string_view kind) {
    return std::find(REPORTING_KINDS.begin(), REPORTING_KINDS.end(), kind) != REPORTING_KINDS.end();
}

// Drops dollar signs and commas wherever they stand, so "$1,234.50" becomes "1234.50". Everything
// else, including a minus sign, is left for the number parser to judge.
std::string stripped_amount(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != '$' && c != ',') out += c;
    }
    return out;
}

// Tells whether other rows point at this one as their counted copy. Editing its identity or
// deleting it is refused while they do.
bool has_linked_duplicates(Db& db, std::int64_t transaction_id) {
    return db
        .query_one("SELECT 1 FROM transactions WHERE duplicate_of_id = :id LIMIT 1",
                   {{":id", transaction_id}})
        .has_value();
}

// Used where a missing row is an error for the user; transaction_row is the variant that lets the
// caller decide.
Row existing_row(Db& db, std::int64_t transaction_id) {
    auto row = transaction_row(db, transaction_id);
    if (!row) throw ValidationError("That transaction no longer exists.");
    return std::move(*row);
}

}  // namespace

bool is_iso_date(std::string_view text) { return dates::is_valid(text); }

/*
** Reads the add and edit forms: trims the texts, checks merchant, date and amount in that order,
** then applies the direction, status and kind rules. The amount is exact (no binary floating
** point) and its sign comes from the direction unless the kind fixes it; a category named
** "Transfers" makes the kind `transfer`, and only transfers are excluded from reports.
*/
TransactionFormValues read_transaction_form(const TransactionFormInput& input) {
    TransactionFormValues values;
    // A field absent from the form is treated like an empty one, so both give the same message.
    values.merchant = text::trim(input.merchant.value_or(""));
    if (values.merchant.empty()) throw ValidationError("Merchant is required.");

    values.posted_date = text::trim(input.posted_date.value_or(""));
    if (!is_iso_date(values.posted_date)) throw ValidationError("Enter a valid date.");

    std::int64_t cents = 0;
    try {
        // The scale of 100 turns dollars into whole cents, so "$1,234.50" gives 123450. The view
        // points into a temporary string that lives only until this statement ends, so the two
        // calls must stay in one expression.
        cents = scaled_integer(std::string_view(stripped_amount(input.amount.value_or(""))), 100,
                               "Amount");
    } catch (const ValidationError& e) {
        // Caught only to put the form's own wording in front of the parser's reason.
        throw ValidationError(std::string("Enter a valid amount. ") + e.what());
    }
    if (cents == 0) throw ValidationError("Amount must be greater than zero.");
    // A typed minus sign carries no meaning, since direction and kind decide the sign. "-5"
    // entered as income is stored as 500.
    cents = cents < 0 ? -cents : cents;
    // A missing direction counts as an expense. Any other text leaves the amount positive.
    if (input.direction.value_or("expense") == "expense") cents = -cents;

    const std::string status = input.status.value_or("");
    // Only the exact word "pending" gives that status; missing or unknown text becomes cleared.
    values.status = status == "pending" ? "pending" : "cleared";
    const std::string kind = input.reporting_kind.value_or("");
    values.reporting_kind = is_known_kind(kind) ? kind : "auto";
    const std::string_view k = values.reporting_kind;
    // These kinds override the direction. A refund of 500 left on the expense direction was turned
    // into -500 above and becomes 500 again here. Kinds not named in either branch, such as auto
    // and transfer, keep the sign from the direction.
    if (k == "loan" || k == "income" || k == "refund" || k == "asset_sale") {
        cents = cents < 0 ? -cents : cents;
    } else if (k == "expense") {
        cents = cents > 0 ? -cents : cents;
    }
    values.amount_cents = cents;

    values.category = text::trim(input.category.value_or(""));
    values.account = text::trim(input.account.value_or(""));
    values.notes = text::trim(input.notes.value_or(""));
    values.retirement_excluded = input.retirement_excluded.value_or("") == "yes";
    // Runs after the sign rules, so the amount keeps the sign that the chosen kind or direction
    // gave it. The comparison ignores ASCII case, and it overrides whatever kind was picked.
    if (text::ascii_lower(values.category) == "transfers") values.reporting_kind = "transfer";
    // Derived last, so it covers both a kind picked as transfer and one forced by the category
    // name.
    values.excluded_from_reports = values.reporting_kind == "transfer";
    return values;
}

/*
** Resolves a typed name to a category or account id. The table name only chooses between two
** fixed code paths; it never becomes part of a statement.
*/
std::optional<std::int64_t> _reference_id(Db& db, std::string_view table, std::string_view name) {
    // An unexpected table is a programming error and not a user mistake, hence the different
    // exception type. It is raised even when the name is blank.
    if (table != "categories" && table != "accounts") {
        throw std::invalid_argument("Unexpected reference table");
    }
    const std::string trimmed = text::trim(name);
    // A blank name means no reference, which is stored as NULL, and no category or account is
    // created for it.
    if (trimmed.empty()) return std::nullopt;
    if (table == "categories") return get_or_create_category(db, trimmed);
    return get_or_create_account(db, trimmed);
}

std::optional<Row> transaction_row(Db& db, std::int64_t transaction_id) {
    return db.query_one("SELECT * FROM transactions WHERE id = :id", {{":id", transaction_id}});
}

// Lists the rows currently linked to a counted copy, oldest posted date first, with the id
// settling ties.
std::vector<Row> soft_duplicate_rows(Db& db) {
    return db.query(R"sql(
        SELECT id, posted_date, merchant, amount_cents FROM transactions
        WHERE duplicate_of_id IS NOT NULL ORDER BY posted_date, id)sql");
}

/*
** Inserts the row, lets the receipt records link the stored file to it, and audits the row as it
** then stands. Category and account names are resolved (and created) first.
*/
std::int64_t add_transaction(Db& db, const TransactionFormValues& values,
                             const std::optional<std::string>& receipt_path,
                             const TransactionReceiptStep& link_receipt) {
    const auto category_id = _reference_id(db, "categories", values.category);
    const auto account_id = _reference_id(db, "accounts", values.account);
    const std::string now = now_timestamp();
    // The merchant is also stored as the raw description, because a hand-entered row has no
    // separate source text. Later edits change the merchant and leave that first text in place.
    db.execute(R"sql(
        INSERT INTO transactions (
            posted_date, merchant, raw_description, amount_cents, category_id, account_id, notes,
            source, status, excluded_from_reports, retirement_excluded, reporting_kind,
            receipt_path, created_at, updated_at)
        VALUES (:posted_date, :merchant, :merchant, :amount_cents, :category_id, :account_id,
            :notes, 'manual', :status, :excluded, :retirement_excluded, :kind, :receipt_path,
            :now, :now))sql",
               {{":posted_date", values.posted_date},
                {":merchant", values.merchant},
                {":amount_cents", values.amount_cents},
                {":category_id", category_id},
                {":account_id", account_id},
                {":notes", values.notes},
                {":status", values.status},
                {":excluded", values.excluded_from_reports},
                {":retirement_excluded", values.retirement_excluded},
                {":kind", values.reporting_kind},
                {":receipt_path", receipt_path},
                {":now", now}});
    // Must be read right after the insert. The receipt step and the audit may insert rows of their
    // own, which would change the last row id.
    const std::int64_t id = db.last_insert_rowid();
    // An empty step is allowed and skipped. It runs before the audit so that changes it makes to
    // the row are included in the snapshot.
    if (link_receipt) link_receipt(db, id);
    record_audit(db, "transaction", id, "created", std::nullopt, row_json(existing_row(db, id)));
    return id;
}

/*
** The edit rules in order: linked-duplicate refusals for a changed date, merchant or amount, the
** split refusal for a changed amount, then the transfer-group invariant, then the write. Raw
** description and source are never changed by hand.
*/
void update_transaction(Db& db, std::int64_t transaction_id, const TransactionFormValues& values,
                        const std::optional<std::string>& receipt_path,
                        const TransactionReceiptStep& receipts) {
    // Serves three purposes: it refuses a missing row, gives the old values for the checks below
    // and becomes the audit's before state.
    const Row before = existing_row(db, transaction_id);
    const bool amount_changes = before["amount_cents"].as_int() != values.amount_cents;
    const bool identity_changes = before["posted_date"].as_text() != values.posted_date ||
                                  before["merchant"].as_text() != values.merchant || amount_changes;
    // A linked duplicate may still change its category, account, notes or status, since those
    // fields are not part of the identity test.
    if (identity_changes && !before["duplicate_of_id"].is_null()) {
        throw ValidationError(
            "Restore this linked duplicate before changing its date, merchant, or amount.");
    }
    // The counted side of a link is protected in the same way, because its duplicates were matched
    // to the date, merchant and amount it has now.
    if (identity_changes && has_linked_duplicates(db, transaction_id)) {
        throw ValidationError(
            "Restore or review linked duplicate records before changing this transaction's date, "
            "merchant, or amount.");
    }
    // Stored parts add up to the old amount, so a new amount would break their exact sum. Changing
    // the date or merchant does not, and is allowed.
    if (amount_changes &&
        db.query_one("SELECT 1 FROM transaction_splits WHERE transaction_id = :id LIMIT 1",
                     {{":id", transaction_id}})) {
        throw ValidationError(
            "Update or remove this transaction's category split before changing its amount.");
    }

    // Resolved only after the refusals above, because a new name creates a category or account and
    // a refused edit should not leave one behind.
    const auto category_id = _reference_id(db, "categories", values.category);
    const auto account_id = _reference_id(db, "accounts", values.account);
    // Changes to date, merchant, category or notes alone leave the group intact. Two missing
    // accounts compare as equal, so a row that never had an account does not break its group by
    // staying without one.
    if (const auto group = transfer_group_of(db, transaction_id)) {
        // A pair or one-sided transfer whose member changes amount, account or kind no longer
        // holds together.
        const bool breaks_pair = amount_changes || before["account_id"].opt_int() != account_id ||
                                 values.reporting_kind != "transfer";
        if (breaks_pair) remove_broken_transfer_group(db, *group, transaction_id);
    }

    const std::string now = now_timestamp();
    // COALESCE keeps the stored receipt path when the edit brings no new file, so an edit cannot
    // clear the path through this statement.
    db.execute(R"sql(
        UPDATE transactions SET
            posted_date = :posted_date, merchant = :merchant, amount_cents = :amount_cents,
            category_id = :category_id, account_id = :account_id, notes = :notes,
            status = :status, receipt_path = COALESCE(:receipt_path, receipt_path),
            excluded_from_reports = :excluded, retirement_excluded = :retirement_excluded,
            reporting_kind = :kind, updated_at = :now
        WHERE id = :id)sql",
               {{":posted_date", values.posted_date},
                {":merchant", values.merchant},
                {":amount_cents", values.amount_cents},
                {":category_id", category_id},
                {":account_id", account_id},
                {":notes", values.notes},
                {":status", values.status},
                {":receipt_path", receipt_path},
                {":excluded", values.excluded_from_reports},
                {":retirement_excluded", values.retirement_excluded},
                {":kind", values.reporting_kind},
                {":now", now},
                {":id", transaction_id}});
    // An event is recorded only for a real change, including setting or clearing the category.
    // Saving the form with the same category adds none.
    if (before["category_id"].opt_int() != category_id) {
        record_reconciliation_event(db, transaction_id, "category_manual", 100,
                                    "Category changed in the transaction editor");
    }
    // Runs after the update so that the receipt step sees the new values, and before the audit so
    // that its own changes to the row are recorded.
    if (receipts) receipts(db, transaction_id);
    record_audit(db, "transaction", transaction_id, "updated", row_json(before),
                 row_json(existing_row(db, transaction_id)));
}

void delete_transaction(Db& db, std::int64_t transaction_id,
                        const TransactionReceiptStep& detach_receipts) {
    // Called only for its exception when the row is missing; the returned row is not needed.
    existing_row(db, transaction_id);
    // Deleting the counted row would leave its duplicates pointing at a row that no longer exists,
    // while they themselves stay uncounted.
    if (has_linked_duplicates(db, transaction_id)) {
        throw ValidationError(
            "This canonical transaction has linked duplicate records. Restore or review those "
            "links before deleting it.");
    }
    // Receipts are released while the transaction still exists, so the step can still look it up.
    if (detach_receipts) detach_receipts(db, transaction_id);
    // Written before the delete because the row cannot be read afterwards. Reading it again here
    // captures what the detach step changed.
    record_audit(db, "transaction", transaction_id, "deleted",
                 row_json(existing_row(db, transaction_id)));
    db.execute("DELETE FROM transactions WHERE id = :id", {{":id", transaction_id}});
}

void restore_duplicate(Db& db, std::int64_t transaction_id) {
    const Row row = existing_row(db, transaction_id);
    // Kept before the update clears the link, since the event text and the audit both name the
    // former counted row.
    const auto canonical_id = row["duplicate_of_id"].opt_int();
    if (!canonical_id)
        throw ValidationError("That transaction is already a separate ledger entry.");
    const std::string now = now_timestamp();
    // Only the link is removed. Category, kind and exclusion stay as they were, and the row counts
    // again with those values.
    db.execute("UPDATE transactions SET duplicate_of_id = NULL, updated_at = :now WHERE id = :id",
               {{":now", now}, {":id", transaction_id}});
    record_reconciliation_event(
        db, transaction_id, "duplicate_restored", 100,
        "Restored from canonical transaction " + std::to_string(*canonical_id));
    // Audits just the link and not the whole row, because it is the one business value that
    // changes.
    record_audit(db, "transaction", transaction_id, "duplicate_restored",
                 nlohmann::json{{"duplicate_of_id", *canonical_id}},
                 nlohmann::json{{"duplicate_of_id", nullptr}});
}

// Eligible rows are counted, uncategorised, included in reports and of one of four kinds. A loan,
// asset sale or transfer is refused even without a category.
bool is_bulk_categorizable(const Row& row) {
    const std::string kind = row["reporting_kind"].as_text();
    return row["duplicate_of_id"].is_null() && row["category_id"].is_null() &&
           row["excluded_from_reports"].as_int() == 0 &&
           (kind == "auto" || kind == "income" || kind == "expense" || kind == "refund");
}

/*
** Checks the whole selection before changing anything, so one ineligible row refuses the batch.
*/
int bulk_categorize_transactions(Db& db, const std::vector<std::int64_t>& transaction_ids,
                                 std::int64_t category_id) {
    std::vector<std::int64_t> ids;
    std::unordered_set<std::int64_t> seen;
    for (const auto id : transaction_ids) {
        // Repeated ids are dropped first, so the limit applies to distinct rows and no row is
        // updated or audited twice. A selection of 250 entries with 150 distinct ids is accepted.
        if (seen.insert(id).second) ids.push_back(id);
    }
    if (ids.empty()) throw ValidationError("Select at least one uncategorized transaction.");
    if (ids.size() > BULK_CATEGORIZE_LIMIT) {
        throw ValidationError("Categorize at most 200 transactions at a time.");
    }
    // Transfers is left out in any letter case because elsewhere that category name turns a row
    // into a transfer, while this function leaves the kind unchanged.
    const auto category = db.query_one(R"sql(
        SELECT name FROM categories
        WHERE id = :id AND active = 1 AND name <> 'Transfers' COLLATE NOCASE)sql",
                                       {{":id", category_id}});
    if (!category) throw ValidationError("Choose an active spending or income category.");

    // Sorting makes the order of updates and audit entries depend on the ids and not on how the
    // user clicked.
    std::sort(ids.begin(), ids.end());
    std::vector<Row> rows;
    rows.reserve(ids.size());
    for (const auto id : ids) {
        auto row = transaction_row(db, id);
        // A row may have been deleted, linked or categorised since the list was shown, so
        // eligibility is tested again on its current state.
        if (!row || !is_bulk_categorizable(*row)) {
            throw ValidationError(
                "One of the selected transactions changed or is not eligible for bulk "
                "categorization.");
        }
        // Kept in memory because these rows are the before state for the audit once the updates
        // have run.
        rows.push_back(std::move(*row));
    }
    // One timestamp is shared by the whole batch, so its rows can be recognised as changed
    // together.
    const std::string now = now_timestamp();
    const std::string details = "Category set to " + (*category)["name"].as_text();
    for (const auto& before : rows) {
        const std::int64_t id = before["id"].as_int();
        db.execute(
            "UPDATE transactions SET category_id = :category_id, updated_at = :now WHERE id = :id",
            {{":category_id", category_id}, {":now", now}, {":id", id}});
        record_audit(db, "transaction", id, "bulk_categorized", row_json(before),
                     row_json(existing_row(db, id)), details);
    }
    // Counts distinct rows, which can be fewer than the ids passed in. The limit keeps it well
    // within int.
    return static_cast<int>(rows.size());
}

}  // namespace quorvanta::ledger
