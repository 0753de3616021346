/*
 * Serves the web side of the transaction ledger: the filtered list and its CSV download, the add,
 * edit, delete, restore and bulk forms, and the split editor. The list and the split editor turn
 * database rows into a JSON view for a template. Writes run as callbacks inside a helper that
 * commits, or rolls back and flashes a sentence, because the transaction functions leave the
 * commit to their caller. Receipt work is handed to those functions as steps, so it belongs to the
 * same write as the row. Uploaded files lie outside the database, so a failed write must remove
 * its file separately.
 */
#include "ledger/transactions/transactions_page.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/reserves/reserves_page.hpp"
#include "ledger/transactions/transaction_list.hpp"
#include "ledger/transactions/transaction_splits.hpp"
#include "ledger/transactions/transactions.hpp"
#include "receipts/receipt_links.hpp"
#include "receipts/receipt_records.hpp"
#include "receipts/store/receipt_store.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

// Both the fallback target after a form post without a usable `return_to` and the split page's
// link back to the list.
constexpr std::string_view LIST_ADDRESS = "/transactions";
// Empty rows added below the saved parts in the split editor, so a transaction with three parts
// shows five rows. Rows left blank are dropped again by read_split_form.
constexpr int BLANK_SPLIT_ROWS = 2;

// The values must match REPORTING_KINDS, since they are what the form sends back and what is
// stored. list_row_view builds its "kind_..." flags from the same stored values, so a new kind
// needs an entry here as well as there.
constexpr std::pair<std::string_view, std::string_view> KIND_LABELS[] = {
    {"auto", "Automatic"},       {"income", "Income"},     {"expense", "Expense"},
    {"refund", "Refund"},        {"transfer", "Transfer"}, {"loan", "Loan"},
    {"asset_sale", "Asset sale"}};
constexpr std::pair<std::string_view, std::string_view> STATUS_LABELS[] = {{"cleared", "Cleared"},
                                                                           {"pending", "Pending"}};
// Direction is a form value only: for an existing row it is derived from the sign of the amount,
// where below zero means "expense" and zero or more means "income".
constexpr std::pair<std::string_view, std::string_view> DIRECTION_LABELS[] = {
    {"expense", "Money out"}, {"income", "Money in"}};

// Receipt files on the transaction forms: a named upload is stored by content and registered
// as a receipt of the row; receipts of a deleted row are detached and keep their files; edits
// match the row's linked receipts again.
struct StoredUpload {
    receipts::StoredFile file;
    std::filesystem::path receipt_dir;
    std::string path;  ///< stored file name in the receipt folder
};

/// Stores the form's `receipt` file when it has a name; none when no file was chosen.
std::optional<StoredUpload> store_receipt_upload(RequestContext& ctx) {
    const auto& files = ctx.files();
    const auto found = files.find("receipt");
    // A file field left empty can still arrive as an entry without a name, so both cases count as
    // no upload.
    if (found == files.end() || found->second.filename.empty()) return std::nullopt;
    const std::filesystem::path dir = ctx.config().path("RECEIPT_DIR");
    receipts::StoredFile stored =
        receipts::store_upload({found->second.filename, found->second.content}, dir);
    // Copied before the move below: the braces are evaluated from left to right, so `stored` has
    // already been moved from when the third member is built.
    std::string path = stored.path;
    return StoredUpload{std::move(stored), dir, std::move(path)};
}

/// After a rolled-back write: removes a file this request stored unless a receipt row uses it.
void discard_unreferenced_upload(Db& db, const std::optional<StoredUpload>& upload) {
    // Must run after the rollback, when the receipt row of the failed write is gone and no longer
    // counts as a use. The check matters because files are stored by content: the same upload may
    // already belong to an earlier receipt, whose file has to stay.
    if (upload) receipts::remove_unreferenced_upload(db, upload->file, upload->receipt_dir);
}

/// Registers the stored file as a receipt of the row (its merchant, date and amount) and links
/// it, on add and on edit.
TransactionReceiptStep link_stored_receipt(const std::optional<StoredUpload>& upload,
                                           const TransactionFormValues& values) {
    // An empty function means there is no receipt step, the same as the default argument of
    // add_transaction and update_transaction.
    if (!upload) return {};
    // The file and the form values are captured by copy, so the step does not depend on the
    // caller's objects when it is run later, once the row's id is known.
    return [file = upload->file, values](Db& db, std::int64_t transaction_id) {
        receipts::register_linked_receipt(db, file, transaction_id, values.merchant,
                                          values.posted_date, values.amount_cents);
    };
}

/// Matches every receipt already linked to the row again, creating no provisional rows.
TransactionReceiptStep rematch_linked_receipts() {
    // For an edit without a new upload. update_transaction runs this after writing the row, so the
    // matching sees the new merchant, date and amount and not the old ones.
    return [](Db& db, std::int64_t transaction_id) {
        for (std::int64_t receipt_id : receipts::receipts_of_transaction(db, transaction_id)) {
            receipts::reconcile_receipt(db, receipt_id, {});
        }
    };
}

/// Detaches the row's receipts before it is deleted; their files stay.
TransactionReceiptStep detach_linked_receipts() {
    return [](Db& db, std::int64_t transaction_id) {
        receipts::unlink_receipts_for_transaction(db, transaction_id);
    };
}

// None makes update_transaction keep the file name already stored, so saving the edit form without
// choosing a file does not drop an earlier receipt.
std::optional<std::string> upload_path(const std::optional<StoredUpload>& upload) {
    if (!upload) return std::nullopt;
    return upload->path;
}

// Taking the table by reference to an array lets N be deduced, so label tables of different
// lengths share this function. If `selected` matches no value, no option is marked.
template <std::size_t N>
nlohmann::json options(const std::pair<std::string_view, std::string_view> (&labels)[N],
                       std::string_view selected) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [value, label] : labels) {
        out.push_back({{"value", value}, {"label", label}, {"selected", value == selected}});
    }
    return out;
}

// A missing argument and a blank one both become an empty string, which filter_args then treats as
// no filter.
std::string trimmed_arg(RequestContext& ctx, const std::string& name) {
    return text::trim(ctx.arg(name).value_or(""));
}

// The list and the CSV export both read their filters here, so an export address built from the
// list's arguments selects by the same values.
TransactionFilters request_filters(RequestContext& ctx) {
    TransactionFilters filters;
    filters.q = trimmed_arg(ctx, "q");
    filters.month = trimmed_arg(ctx, "month");
    filters.category = trimmed_arg(ctx, "category");
    filters.account = trimmed_arg(ctx, "account");
    filters.view = trimmed_arg(ctx, "view");
    return filters;
}

/// The non-empty filters as query arguments.
nlohmann::json filter_args(const TransactionFilters& filters) {
    // Starts as an explicit object because a default JSON value is null. With no filter set the
    // result is an empty object, which the list page reads as "no filters".
    nlohmann::json args = nlohmann::json::object();
    const std::pair<const char*, const std::string*> fields[] = {{"q", &filters.q},
                                                                 {"month", &filters.month},
                                                                 {"category", &filters.category},
                                                                 {"account", &filters.account},
                                                                 {"view", &filters.view}};
    for (const auto& [name, value] : fields) {
        if (!value->empty()) args[name] = *value;
    }
    return args;
}

// Copies the fields without judging them. A field that was not sent stays none, and
// read_transaction_form decides what that means and raises the validation errors.
TransactionFormInput form_input(RequestContext& ctx) {
    TransactionFormInput input;
    input.merchant = ctx.form_value("merchant");
    input.posted_date = ctx.form_value("posted_date");
    input.amount = ctx.form_value("amount");
    input.direction = ctx.form_value("direction");
    input.status = ctx.form_value("status");
    input.reporting_kind = ctx.form_value("reporting_kind");
    input.category = ctx.form_value("category");
    input.account = ctx.form_value("account");
    input.notes = ctx.form_value("notes");
    input.retirement_excluded = ctx.form_value("retirement_excluded");
    return input;
}

std::string return_address(RequestContext& ctx) {
    return safe_return_url(ctx.form_value("return_to"), LIST_ADDRESS);
}

// The sign is dropped for input fields because it travels separately: as the direction on the edit
// form, and as the transaction's own sign in the split editor.
std::int64_t magnitude(std::int64_t cents) { return cents < 0 ? -cents : cents; }

/// The `page` argument: a whole number (one too long for 64 bits still says "first" or "last"),
/// else 1.
std::int64_t requested_page(RequestContext& ctx) {
    const std::string text = text::trim(ctx.arg("page").value_or(""));
    if (const auto page = parse_whole_number(text)) return *page;
    // Reached when the argument did not parse. Skipping one leading sign lets the digits be
    // checked alone: "+99999999999999999999" counts as whole, while "-" alone, "2x" and an empty
    // text do not and give page 1.
    const std::size_t digits_from = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const bool whole = text.size() > digits_from &&
                       std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from),
                                   text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!whole) return 1;
    // The extreme values are not real pages; they rely on the caller's clamp, which turns the
    // smallest into page 1 and the largest into the last page.
    return text[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
}

/*
** One row of the list: only what the template shows, and the edit form's choices as flags
** ("kind_refund", "status_pending", "direction_income"), which keeps a page of a hundred edit
** forms cheap to render.
*/
nlohmann::json list_row_view(RequestContext& ctx, const Row& row) {
    const std::int64_t id = row["id"].as_int();
    const std::int64_t cents = row["amount_cents"].as_int();
    const std::string status = row["status"].as_text();
    const auto& duplicate_of = row["duplicate_of_id"];
    const auto& transfer_group = row["transfer_group_id"];
    const std::int64_t split_count = row["split_count"].as_int();
    // Members are set one by one: a list of pairs would build a short array for every member.
    nlohmann::json view(nlohmann::json::value_t::object);
    // Sets the key even when the column is null, so the template finds it on each row with either
    // a text or null.
    const auto text_or_null = [&](const char* key, const char* column) {
        const auto value = row[column].opt_text();
        view[key] = value ? nlohmann::json(*value) : nlohmann::json();
    };
    view["id"] = id;
    view["posted_date"] = row["posted_date"].as_text();
    view["merchant"] = row["merchant"].as_text();
    view["notes"] = row["notes"].as_text();
    text_or_null("category", "category");
    text_or_null("account", "account");
    text_or_null("canonical_merchant", "canonical_merchant");
    view["duplicate_of_id"] =
        duplicate_of.is_null() ? nlohmann::json() : nlohmann::json(duplicate_of.as_int());
    view["transfer_group_id"] =
        transfer_group.is_null() ? nlohmann::json() : nlohmann::json(transfer_group.as_int());
    view["split_count"] = split_count;
    view["amount_display"] = filters::money(cents);
    view["amount_input"] = filters::cents_input(magnitude(cents));
    view["is_expense"] = cents < 0;
    view["is_duplicate"] = !duplicate_of.is_null();
    view["is_pending"] = status == "pending";
    view["is_excluded"] = row["excluded_from_reports"].as_int() == 1;
    view["is_retirement_excluded"] = row["retirement_excluded"].as_int() == 1;
    // A receipt may be known through linked receipt records or only through a stored display path;
    // either one is enough.
    view["has_receipt"] =
        row["receipt_count"].as_int() > 0 || !row["receipt_display_path"].is_null();
    view["has_splits"] = split_count > 0;
    // Uses the same rule that bulk categorisation applies, so the page offers a row for selection
    // just when the write would accept it as it stands. The query must therefore supply the four
    // columns that rule reads.
    view["bulk_eligible"] = is_bulk_categorizable(row);
    const nlohmann::json address_args = {{"transaction_id", id}};
    view["edit_url"] = ctx.url_for("ledger.edit_transaction", address_args);
    view["delete_url"] = ctx.url_for("ledger.delete_transaction", address_args);
    view["restore_url"] = ctx.url_for("ledger.restore_duplicate", address_args);
    view["splits_url"] = ctx.url_for("ledger.transaction_splits", address_args);
    // Only the flag that applies is set; the others are absent, not false. A row of -1250 cents
    // with status "pending" and kind "refund" gets "direction_expense", "status_pending" and
    // "kind_refund".
    view[std::string("direction_") + (cents < 0 ? "expense" : "income")] = true;
    view["status_" + status] = true;
    view["kind_" + row["reporting_kind"].as_text()] = true;
    return view;
}

// A sum of cents for a view: a number while it fits 64 bits, else its exact digits as text.
nlohmann::json cents_value(Int128 cents) {
    // The sum is held in 128 bits because many 64-bit amounts can add up to more than 64 bits
    // hold. 9223372036854775807 still goes out as a number, while 9223372036854775808 becomes
    // text, as a cast would change its value.
    if (cents >= std::numeric_limits<std::int64_t>::min() &&
        cents <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(cents);
    }
    return integer_text(cents);
}

/*
** The list: totals first, so that the page number can be clamped to the page count before the
** page's rows are read.
*/
Response transactions(RequestContext& ctx) {
    Db& db = ctx.db();
    const TransactionFilters filters = request_filters(ctx);
    const TransactionTotals totals = filtered_transaction_totals(db, filters);
    // Rounds up: if the page size were 100, 201 rows would give (201 + 99) / 100 = 3 pages and 200
    // rows would give 2. The minimum of 1 is also needed by the clamp below, whose lower bound
    // must not exceed its upper bound when nothing matches.
    const std::int64_t pages = std::max<std::int64_t>(
        1, (totals.count + TRANSACTION_PAGE_SIZE - 1) / TRANSACTION_PAGE_SIZE);
    const std::int64_t page = std::clamp<std::int64_t>(requested_page(ctx), 1, pages);
    // Nothing to list is known from the count; a search would otherwise scan the ledger twice.
    const auto rows = totals.count == 0
                          ? std::vector<Row>()
                          : list_transactions(db, filters, TRANSACTION_PAGE_SIZE,
                                              (page - 1) * TRANSACTION_PAGE_SIZE, totals.count);

    nlohmann::json list = nlohmann::json::array();
    // Counts the eligible rows of this page only, not of the whole filtered ledger.
    int bulk_eligible = 0;
    for (const auto& row : rows) {
        if (is_bulk_categorizable(row)) ++bulk_eligible;
        list.push_back(list_row_view(ctx, row));
    }
    const nlohmann::json args = filter_args(filters);
    // The address of this very view, sent along as `return_to` so that a form post comes back to
    // the same filters and page. Page 1 is left out because it is the default.
    nlohmann::json here_args = args;
    if (page > 1) here_args["page"] = page;
    // The positions of the first and last row shown, counted from 1, or 0 and 0 for an empty list.
    // With a page size of 100 and 201 rows, page 3 starts at 2 * 100 + 1 = 201 and, having one
    // row, ends at 201.
    const std::int64_t start = totals.count == 0 ? 0 : (page - 1) * TRANSACTION_PAGE_SIZE + 1;
    // Taken from the rows actually read, so a last page that is only partly filled ends at its
    // real last row.
    const std::int64_t end =
        totals.count == 0 ? 0 : start + static_cast<std::int64_t>(rows.size()) - 1;
    nlohmann::json pagination = {{"page", page},
                                 {"pages", pages},
                                 {"page_size", TRANSACTION_PAGE_SIZE},
                                 {"start", start},
                                 {"end", end}};
    if (page > 1) {
        nlohmann::json previous = args;
        previous["page"] = page - 1;
        pagination["previous_url"] = ctx.url_for("ledger.transactions", previous);
    }
    if (page < pages) {
        nlohmann::json next = args;
        next["page"] = page + 1;
        pagination["next_url"] = ctx.url_for("ledger.transactions", next);
    }
    // A separate copy, because `args` also feeds the export address and the `has_filters` test; an
    // extra key there would appear in the address and make an unfiltered list look filtered.
    nlohmann::json shown_filters = args;
    shown_filters["linked_only"] = filters.duplicates_only();

    nlohmann::json bulk_categories = nlohmann::json::array();
    // Transfer categories are left out because bulk_categorize_transactions refuses them.
    for (const auto& category : ledger::active_category_rows(db, /*include_transfers=*/false)) {
        bulk_categories.push_back(
            {{"id", category["id"].as_int()}, {"name", category["name"].as_text()}});
    }
    nlohmann::json filter_categories = nlohmann::json::array();
    // The filter works on category names, not ids, so the name is both the value and the label.
    // "Uncategorized" is added by hand below, after the named categories.
    for (const auto& name : ledger::ordered_category_names(db)) {
        filter_categories.push_back({{"name", name}, {"selected", name == filters.category}});
    }
    filter_categories.push_back(
        {{"name", "Uncategorized"}, {"selected", filters.category == "Uncategorized"}});

    const std::int64_t linked_total = linked_duplicate_count(db);
    // Read before the view is built, because the list is moved into it there and would no longer
    // tell whether it had rows.
    const bool has_transactions = !list.empty();
    nlohmann::json view = {
        {"page_title", "Transactions"},
        {"transactions", std::move(list)},
        {"has_transactions", has_transactions},
        {"total", counted_transaction_count(db)},
        {"filtered_total", cents_value(totals.amount_cents)},
        {"filtered_total_display", filters::money(totals.amount_cents)},
        {"filtered_count", totals.count},
        {"filters", shown_filters},
        {"has_filters", !args.empty()},
        {"pagination", pagination},
        {"export_url", ctx.url_for("ledger.export_transactions", args)},
        {"linked_total", linked_total},
        {"has_linked", linked_total > 0},
        {"linked_label", std::to_string(linked_total) +
                             (linked_total == 1 ? " linked duplicate" : " linked duplicates")},
        {"duplicates_url", ctx.url_for("ledger.transactions", {{"view", "duplicates"}})},
        {"bulk_categories", bulk_categories},
        {"bulk_eligible_count", bulk_eligible},
        {"has_bulk_eligible", bulk_eligible > 0},
        {"filter_categories", filter_categories},
        {"return_to", ctx.url_for("ledger.transactions", here_args)},
        {"today", clock::local_date(clock::now())},
        {"direction_options", options(DIRECTION_LABELS, "expense")},
        {"status_options", options(STATUS_LABELS, "cleared")},
        {"kind_options", options(KIND_LABELS, "auto")}};
    return ctx.render("transactions.html", std::move(view));
}

Response export_transactions(RequestContext& ctx) {
    const TransactionFilters filters = request_filters(ctx);
    Response response;
    // Written to the connection a batch of rows at a time: a large ledger is never held whole.
    response.stream = [&ctx, filters](const web::BodyWriter& write) {
        write_transactions_csv(ctx.db(), filters, write);
    };
    response.set_header("Content-Type", "text/csv; charset=utf-8");
    response.set_header("Content-Disposition",
                        "attachment; filename=\"" + export_file_name(filters) + "\"");
    // The download holds ledger data and reflects the moment it was made, so no cache may keep a
    // copy.
    response.set_header("Cache-Control", "no-store");
    return response;
}

/*
** Add and edit share one shape: store the upload, run the write, commit; a validation or
** constraint failure rolls back, flashes the sentence and removes the fresh upload.
*/
template <class Write>
Response write_with_upload(RequestContext& ctx, const std::string& success, Write&& write) {
    const std::string back = return_address(ctx);
    // Declared outside the callback so that it is still known after a failure. It stays empty if
    // storing the file itself failed, and then there is nothing to discard.
    std::optional<StoredUpload> upload;
    const bool saved = ctx.try_commit_or_flash([&](Db&) {
        // The file is stored before the form is checked, because the write needs its name. An
        // upload sent with an invalid date is therefore stored first and removed again below.
        upload = store_receipt_upload(ctx);
        write(upload);
        return success;
    });
    if (!saved) discard_unreferenced_upload(ctx.db(), upload);
    return ctx.redirect(back);
}

Response add_transaction_action(RequestContext& ctx) {
    // The form is read inside the callback, so a ValidationError from it is flashed and rolled
    // back like one from the write itself.
    return write_with_upload(ctx, "Transaction added.", [&](const std::optional<StoredUpload>& up) {
        const auto values = read_transaction_form(form_input(ctx));
        add_transaction(ctx.db(), values, upload_path(up), link_stored_receipt(up, values));
    });
}

Response edit_transaction_action(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("transaction_id");
    // Checked before the upload is stored, so a request for an unknown row leaves no file behind.
    if (!transaction_row(ctx.db(), id)) throw HttpError(404);
    return write_with_upload(
        ctx, "Transaction updated.", [&](const std::optional<StoredUpload>& up) {
            const auto values = read_transaction_form(form_input(ctx));
            // A new upload is registered and linked as a receipt of the row; without one, the
            // receipts already linked are matched again, since the edit may have changed what they
            // were matched on. Just one of the two steps runs.
            update_transaction(ctx.db(), id, values, upload_path(up),
                               up ? link_stored_receipt(up, values) : rematch_linked_receipts());
        });
}

Response delete_transaction_action(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("transaction_id");
    if (!transaction_row(ctx.db(), id)) throw HttpError(404);
    // Goes back to the plain list and does not use `return_to`. The detach step runs inside the
    // same write, so if the deletion is refused, for example because soft duplicates point at the
    // row, the receipts stay linked.
    return ctx.commit_or_flash(ctx.url_for("ledger.transactions"), [&](Db& db) {
        delete_transaction(db, id, detach_linked_receipts());
        return std::string("Transaction removed. Its receipt file, if any, was preserved.");
    });
}

Response restore_duplicate_action(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("transaction_id");
    if (!transaction_row(ctx.db(), id)) throw HttpError(404);
    // Returns to the view of linked duplicates, so that several can be restored one after another.
    const std::string back = ctx.url_for("ledger.transactions", {{"view", "duplicates"}});
    return ctx.commit_or_flash(back, [&](Db& db) {
        restore_duplicate(db, id);
        return std::string("Duplicate link removed; the transaction is counted separately again.");
    });
}

Response bulk_categorize_action(RequestContext& ctx) {
    return ctx.commit_or_flash(return_address(ctx), [&](Db& db) {
        // No row or category has id 0, so a value that is not a whole number is refused by the
        // same checks, in the same order, as a row or category that does not exist.
        std::vector<std::int64_t> ids;
        for (const auto& value : ctx.form_values("transaction_id")) {
            ids.push_back(parse_whole_number(value).value_or(0));
        }
        const std::int64_t category_id =
            parse_whole_number(ctx.form_value("category_id").value_or("")).value_or(0);
        // The count comes from the write and not from `ids`, because repeated ids count once:
        // sending 7, 7 and 9 reports two transactions.
        const int n = bulk_categorize_transactions(db, ids, category_id);
        return "Categorized " + std::to_string(n) + (n == 1 ? " transaction." : " transactions.");
    });
}

/// The split editor's rows by position; a row without category and amount is left out.
std::vector<SplitAllocation> read_split_form(RequestContext& ctx, std::int64_t amount_cents) {
    const auto categories = ctx.form_values("split_category_id");
    const auto amounts = ctx.form_values("split_amount");
    const auto items = ctx.form_values("split_receipt_item_id");
    const auto notes = ctx.form_values("split_notes");
    // The four lists are matched by position, and a list shorter than the categories reads as
    // blank from its end on, so a form without receipt item fields still works.
    const auto at = [](const std::vector<std::string>& list, std::size_t i) {
        return i < list.size() ? list[i] : std::string();
    };
    std::vector<SplitAllocation> allocations;
    for (std::size_t i = 0; i < categories.size(); ++i) {
        const std::string category = text::trim(categories[i]);
        const std::string amount = at(amounts, i);
        // Only category and amount decide whether a row is blank, so a row holding nothing but a
        // note is skipped. An amount without a category goes on and is refused below.
        if (category.empty() && text::trim(amount).empty()) continue;
        SplitAllocation allocation;
        const auto category_id = parse_whole_number(category);
        if (!category_id) throw ValidationError("Choose a category for every split amount.");
        allocation.category_id = *category_id;
        // The editor takes magnitudes: every part gets the transaction's sign.
        const std::int64_t typed = magnitude(*parse_money_cents(amount, /*allow_blank=*/false));
        // For a transaction of -5000 cents, a typed 30.00 becomes -3000, and so does -30.00,
        // because the typed sign has already been dropped. For a positive transaction both become
        // 3000.
        allocation.amount_cents = amount_cents < 0 ? -typed : typed;
        const std::string item = text::trim(at(items, i));
        // The receipt item is optional: blank leaves it unset, while text that is not a whole
        // number is refused and not silently ignored.
        if (!item.empty()) {
            const auto item_id = parse_whole_number(item);
            if (!item_id) throw ValidationError("Choose a valid receipt item.");
            allocation.receipt_item_id = *item_id;
        }
        allocation.notes = at(notes, i);
        allocations.push_back(std::move(allocation));
    }
    return allocations;
}

nlohmann::json split_editor_row(const nlohmann::json& categories, const nlohmann::json& items,
                                std::optional<std::int64_t> category_id,
                                const std::string& category_name,
                                std::optional<std::int64_t> item_id, const std::string& amount,
                                const std::string& notes) {
    nlohmann::json category_options = nlohmann::json::array();
    // Records whether the part's category was among the active ones; if it was not, the category
    // is added after the loop.
    bool listed = false;
    for (const auto& category : categories) {
        const bool selected = category_id && category["id"].get<std::int64_t>() == *category_id;
        listed = listed || selected;
        category_options.push_back(
            {{"id", category["id"]}, {"name", category["name"]}, {"selected", selected}});
    }
    // A part may keep an archived category; offer it so that saving again does not lose it.
    if (category_id && !listed) {
        category_options.push_back(
            {{"id", *category_id}, {"name", category_name + " (archived)"}, {"selected", true}});
    }
    nlohmann::json item_options = nlohmann::json::array();
    for (const auto& item : items) {
        item_options.push_back(
            {{"id", item["id"]},
             {"label", item["label"]},
             {"selected", item_id && item["id"].get<std::int64_t>() == *item_id}});
    }
    // Saved parts and blank rows get the same shape from here, so the template can draw both in
    // one loop.
    return {{"category_options", category_options},
            {"item_options", item_options},
            {"has_items", !items.empty()},
            {"amount", amount},
            {"notes", notes}};
}

Response transaction_splits_page(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("transaction_id");
    Db& db = ctx.db();
    const auto row = db.query_one(R"sql(
        SELECT t.*, c.name AS category, a.name AS account
        FROM transactions AS t
        LEFT JOIN categories AS c ON c.id = t.category_id
        LEFT JOIN accounts AS a ON a.id = t.account_id
        WHERE t.id = :id)sql",
                                  {{":id", id}});
    // Stands before the method check, so it guards the form posts as well as the page. A soft
    // duplicate is answered like a missing row: it is not counted on its own, so it has nothing to
    // allocate.
    if (!row || !(*row)["duplicate_of_id"].is_null()) throw HttpError(404);
    const std::int64_t amount = (*row)["amount_cents"].as_int();

    if (ctx.method() == "POST") {
        const std::string here = ctx.url_for("ledger.transaction_splits", {{"transaction_id", id}});
        // One address serves both buttons of the editor; `action` set to "clear" removes the
        // split, and anything else saves the rows sent.
        if (ctx.form_value("action").value_or("") == "clear") {
            return ctx.commit_or_flash(here, [&](Db& write) {
                clear_transaction_splits(write, id);
                return std::string(
                    "Transaction split removed; the transaction category is used again.");
            });
        }
        return ctx.commit_or_flash(here, [&](Db& write) {
            // The form is read inside the callback so that its validation sentences are flashed on
            // this page. It gets the stored amount only for the sign; whether the parts add up is
            // not checked while reading.
            save_transaction_splits(write, id, read_split_form(ctx, amount));
            return std::string("Split saved; category reports now use the allocations.");
        });
    }

    nlohmann::json transaction = row_json(*row);
    transaction["amount_display"] = filters::money(amount);
    transaction["is_expense"] = amount < 0;

    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : linked_receipt_items(db, id)) {
        nlohmann::json view = row_json(item);
        view["label"] =
            item["raw_name"].as_text() + " · " + filters::money(item["line_total_cents"].as_int());
        items.push_back(view);
    }
    nlohmann::json categories = nlohmann::json::array();
    // Unlike the bulk list, this one includes transfer categories, so a part can be given one.
    for (const auto& category : ledger::active_category_rows(db, /*include_transfers=*/true)) {
        categories.push_back(
            {{"id", category["id"].as_int()}, {"name", category["name"].as_text()}});
    }

    nlohmann::json splits = nlohmann::json::array();
    nlohmann::json editor_rows = nlohmann::json::array();
    // Wider than the amounts it adds, so the sum of the parts cannot overflow on the way.
    Int128 allocated = 0;
    for (const auto& split : transaction_split_rows(db, id)) {
        const std::int64_t cents = split["amount_cents"].as_int();
        allocated += cents;
        nlohmann::json view = row_json(split);
        view["amount_display"] = filters::money(cents);
        splits.push_back(view);
        // Shows the amount without its sign. read_split_form puts the transaction's sign back, so
        // saving unchanged rows of a -5000 transaction keeps -3000 and -2000 as they were.
        editor_rows.push_back(
            split_editor_row(categories, items, split["category_id"].as_int(),
                             split["category_name"].as_text(), split["receipt_item_id"].opt_int(),
                             filters::cents_input(magnitude(cents)), split["notes"].as_text()));
    }
    for (int i = 0; i < BLANK_SPLIT_ROWS; ++i) {
        editor_rows.push_back(
            split_editor_row(categories, items, std::nullopt, "", std::nullopt, "", ""));
    }
    // A split is complete with at least two parts that add up to the exact amount. For -5000
    // cents, parts of -3000 and -1500 sum to -4500, so it is incomplete and the difference shown
    // below is -500 cents.
    const bool complete = splits.size() >= 2 && allocated == amount;

    nlohmann::json view = {
        {"page_title", "Split transaction"},
        {"transaction", transaction},
        {"splits", splits},
        {"has_splits", !splits.empty()},
        {"split_complete", complete},
        {"split_difference", signed_dollars(static_cast<Int128>(amount) - allocated)},
        {"receipt_items", items},
        {"categories", categories},
        {"editor_rows", editor_rows},
        {"list_url", std::string(LIST_ADDRESS)},
        {"split_data", filters::json_island({{"amount_cents", amount}})},
        {"emergency", emergency_view(db)}};
    return ctx.render("transaction_splits.html", view);
}

}  // namespace

// The second argument of each route is the name that url_for looks up with "ledger." in front, so
// renaming one breaks the links and redirects built above. The `transaction_id` in an address must
// likewise match the name the handlers pass to view_arg_int.
void register_transactions_page(web::Blueprint& ledger) {
    ledger.get("/transactions", "transactions", transactions, {.nav = {"Transactions", 20}});
    ledger.get("/transactions/export.csv", "export_transactions", export_transactions);
    // Shares its address with the list; the method alone decides between showing the ledger and
    // adding a row.
    ledger.post("/transactions", "add_transaction", add_transaction_action);
    ledger.post("/transactions/<int:transaction_id>/edit", "edit_transaction",
                edit_transaction_action);
    ledger.post("/transactions/<int:transaction_id>/delete", "delete_transaction",
                delete_transaction_action);
    ledger.post("/transactions/<int:transaction_id>/restore-duplicate", "restore_duplicate",
                restore_duplicate_action);
    ledger.post("/transactions/bulk-categorize", "bulk_categorize_transaction_rows",
                bulk_categorize_action);
    // One handler takes both methods, so the lookup and its 404 check are written once for showing
    // and saving.
    ledger.route({"GET", "POST"}, "/transactions/<int:transaction_id>/splits", "transaction_splits",
                 transaction_splits_page);
}

}  // namespace quorvanta::ledger
