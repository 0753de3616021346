/*
 * Serves the receipt list, the upload form's submission, the stored files and the detail page. The
 * list and detail handlers read rows, add display texts and links to their JSON form and pass one
 * view object to a template. An upload runs in two stages, first reading and checking the form,
 * then storing the file and creating the receipt, with a cleanup of the file if the second stage
 * fails. It ends in a redirect to the detail page; in `analyze` mode the `provider_status`
 * argument on that redirect turns off the detail handler's readiness check.
 */
#include "receipts/receipts_page.hpp"

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/transactions/transaction_splits.hpp"
#include "receipts/pages/receipt_review_page.hpp"
#include "receipts/receipt_page_sources.hpp"
#include "receipts/receipt_parsers.hpp"
#include "receipts/receipt_records.hpp"
#include "receipts/receipt_units.hpp"
#include "receipts/store/receipt_store.hpp"
#include "shell/ai_work.hpp"
#include "shell/filters.hpp"
#include "web/app.hpp"

namespace quorvanta::receipts {

namespace {

namespace fs = std::filesystem;
using web::RequestContext;
using web::Response;

// Serves both as the accepted values of the list's `status` argument and as the counters that
// start at zero.
constexpr std::array<std::string_view, 3> STATUSES = {"matched", "unmatched", "needs_review"};
// Extensions whose files are sent with their own content type; `receipt_file` sends others as a
// download. The keys are lowercase because the extension is lowercased before the lookup.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> CONTENT_TYPES = {{
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
}};

std::string field(RequestContext& ctx, const std::string& name) {
    // A missing field reads like an empty one, so callers need no separate case for it.
    return ctx.form_value(name).value_or("");
}

// Whitespace alone counts as no value, which leaves a blank merchant or date unset in the
// receipt's details instead of passing on empty text.
std::optional<std::string> nonblank(const std::string& value) {
    std::string trimmed = text::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

fs::path receipt_dir(RequestContext& ctx) { return ctx.config().path("RECEIPT_DIR"); }

// Values other than the first two fall through to `Unmatched`, so a further status would need its
// own branch here to be told apart.
std::string status_label(std::string_view status) {
    if (status == "matched") return "Matched";
    if (status == "needs_review") return "Needs review";
    return "Unmatched";
}

Response receipt_file(RequestContext& ctx) {
    const std::string name = ctx.view_arg("filename");
    // The route's `path` converter lets slashes through, so separators and the two dot names are
    // refused here, before the name is joined to the receipt folder. The explicit length 3 keeps
    // the NUL in the set; without it the view would end after the backslash.
    const bool bare = !name.empty() && name != "." && name != ".." &&
                      name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    if (!bare) throw HttpError(404);
    const fs::path path = receipt_dir(ctx) / name;
    std::error_code ec;
    // `symlink_status` looks at the entry itself, so a symbolic link gives 404 even when its
    // target is a regular file, as do a folder and a missing name.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) throw HttpError(404);
    const std::string extension = text::ascii_lower(path.extension().string());
    std::string type;
    for (const auto& [ext, content_type] : CONTENT_TYPES) {
        if (ext == extension) type = content_type;
    }
    Response response;
    response.file = path;
    if (type.empty()) {
        // Unknown content is never shown in the page's origin.
        response.set_header("Content-Type", "application/octet-stream");
        response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    } else {
        response.set_header("Content-Type", type);
    }
    // Tells browsers to keep to the declared type instead of guessing one from the bytes.
    response.set_header("X-Content-Type-Options", "nosniff");
    return response;
}

nlohmann::json receipt_list_row(RequestContext& ctx, const Row& row) {
    nlohmann::json out = row_json(row);
    out["status_label"] = status_label(row.text("status"));
    out["total_display"] = filters::money(row["total_cents"].opt_int());
    // Empty text stands for the amount when the left join found no transaction.
    out["transaction_amount_display"] =
        row["transaction_amount_cents"].is_null()
            ? ""
            : filters::money(row["transaction_amount_cents"].opt_int());
    out["detail_url"] = ctx.url_for("ledger.receipt_detail", {{"receipt_id", row.integer("id")}});
    out["file_url"] = ctx.url_for("ledger.receipt_file", {{"filename", row.text("file_path")}});
    return out;
}

Response receipt_list(RequestContext& ctx) {
    Db& db = ctx.db();
    std::string filter = ctx.arg("status").value_or("");
    bool known = false;
    for (auto s : STATUSES) known = known || s == filter;
    // An unknown status shows the full list, because the query treats an empty `:status` as no
    // filter.
    if (!known) filter.clear();
    nlohmann::json rows = nlohmann::json::array();
    // Receipts without a purchase date sort by the first ten characters of their creation time, so
    // both kinds are compared as dates. Within one day the higher id comes first.
    for (const auto& row : db.query(R"sql(
            SELECT r.*, t.merchant AS transaction_merchant, t.amount_cents AS transaction_amount_cents,
                   (SELECT COUNT(*) FROM receipt_items i WHERE i.receipt_id = r.id) AS item_count
            FROM receipts r LEFT JOIN transactions t ON t.id = r.transaction_id
            WHERE :status = '' OR r.status = :status
            ORDER BY COALESCE(r.purchase_date, substr(r.created_at, 1, 10)) DESC, r.id DESC)sql",
                                    {{":status", filter}})) {
        rows.push_back(receipt_list_row(ctx, row));
    }
    nlohmann::json counts = nlohmann::json::object();
    // Seeded with zeros because the grouped query returns no row for a status that has no
    // receipts. The counts cover the whole table, whatever filter the list uses.
    for (auto s : STATUSES) counts[std::string(s)] = 0;
    for (const auto& row : db.query("SELECT status, COUNT(*) AS n FROM receipts GROUP BY status")) {
        counts[row.text("status")] = row.integer("n");
    }
    nlohmann::json filters_view = nlohmann::json::array();
    for (std::string_view s : {"", "matched", "needs_review", "unmatched"}) {
        filters_view.push_back(
            {{"value", s},
             {"label", s.empty() ? "All" : status_label(s)},
             {"selected", s == filter},
             {"url", s.empty() ? ctx.url_for("ledger.receipts")
                               : ctx.url_for("ledger.receipts", {{"status", s}})}});
    }
    // The lookup runs for local access alone. Otherwise the value is a JSON null, which also skips
    // building the page link from the capture's token.
    nlohmann::json active_capture =
        ctx.access.is_local() ? active_web_capture(db, ctx.config()) : nlohmann::json();
    if (!active_capture.is_null()) {
        active_capture["page_url"] =
            ctx.url_for("ledger.web_receipt_capture", {{"token", active_capture["token"]}});
    }
    nlohmann::json view = {
        {"receipts", rows},
        {"has_receipts", !rows.empty()},
        {"status_filter", filter},
        {"status_filters", filters_view},
        {"status_counts", counts},
        {"receipt_analysis",
         receipt_reader_settings(db, ctx.config(), &ctx.app().service<shell::AIWorkSlot>())},
        {"web_receipt_retailers", web_receipt_retailers()},
        {"active_web_capture", active_capture},
        {"web_capture_local", ctx.access.is_local()},
        {"web_capture_url", ctx.url_for("ledger.start_web_receipt_capture")},
        {"category_names", ledger::ordered_category_names(db)},
        {"upload_url", ctx.url_for("ledger.receipts")},
    };
    return ctx.render("receipts.html", view);
}

// Keyed by the outcome that `create_receipt` returns; an outcome without an entry here produces no
// message.
const std::string OUTCOME_MESSAGES[][2] = {
    {"matched", "Receipt matched an existing transaction."},
    {"needs_review", "Possible overlapping transactions found; review before counting it."},
    {"provisional", "Receipt saved and one provisional transaction created."},
    {"unmatched",
     "Receipt saved without creating a transaction. You can read it from its detail page."},
};

Response upload_receipt(RequestContext& ctx) {
    const std::string back = ctx.url_for("ledger.receipts");
    const auto& files = ctx.files();
    std::optional<Upload> upload;
    // The first field name with a chosen file wins. Browsers submit an unfilled file input with an
    // empty filename, so the field's presence alone does not count as a file.
    for (const char* name : {"receipt", "receipt_file"}) {
        const auto found = files.find(name);
        if (found != files.end() && !found->second.filename.empty()) {
            upload = Upload{found->second.filename, found->second.content};
            break;
        }
    }
    ReceiptDetails details;
    PaymentDefaults defaults;
    const std::string mode = field(ctx, "mode");
    // The form is read whole before anything is stored, so a refused field stores no file.
    const bool read = ctx.try_commit_or_flash([&](Db&) {
        // Thrown inside the callback so that a missing file takes the same way out as a refused
        // field: `read` is false and the owner returns to the list.
        if (!upload) throw ValidationError("Choose a receipt image or PDF.");
        details.merchant = nonblank(field(ctx, "merchant"));
        if (const auto date = nonblank(field(ctx, "purchase_date"))) {
            details.purchase_date = parse_purchase_date(*date);
        }
        details.total_cents = parse_cents(field(ctx, "total"), false);
        details.tax_cents = parse_cents(field(ctx, "tax"), false, true);
        details.notes = text::trim(field(ctx, "notes"));
        details.raw_text = text::trim(field(ctx, "raw_text"));
        // The `analyze` mode overrides a ticked `create_provisional`, so the form's values create
        // no provisional payment before the receipt has been read.
        defaults.create_provisional =
            field(ctx, "create_provisional") == "yes" && mode != "analyze";
        defaults.category = text::trim(field(ctx, "category"));
        defaults.account = text::trim(field(ctx, "account"));
        return std::string();
    });
    if (!read) return ctx.redirect(back);

    // Declared outside the callback so that the cleanup below can still see a file stored before
    // `create_receipt` failed. It stays empty when storing itself failed.
    std::optional<StoredFile> stored;
    std::pair<std::int64_t, std::string> created;
    const bool saved = ctx.try_commit_or_flash([&](Db& db) {
        stored = store_upload(*upload, receipt_dir(ctx));
        created = create_receipt(db, *stored, details, defaults);
        return std::string();
    });
    if (!saved) {
        remove_unreferenced_upload(ctx.db(), stored, receipt_dir(ctx));
        return ctx.redirect(back);
    }
    const auto& [receipt_id, outcome] = created;
    // The reading starts after the save has succeeded, since it needs the new receipt's id. This
    // branch returns before the outcome messages, so a receipt sent for analysis gets none of them
    // here.
    if (mode == "analyze") {
        analyze_new_receipt(ctx, receipt_id);
        return ctx.redirect(
            ctx.url_for("ledger.receipt_detail",
                        {{"receipt_id", receipt_id}, {"provider_status", "deferred"}}));
    }
    for (const auto& [key, message] : OUTCOME_MESSAGES) {
        if (key == outcome) ctx.flash("success", message);
    }
    return ctx.redirect(ctx.url_for("ledger.receipt_detail", {{"receipt_id", receipt_id}}));
}

// One endpoint serves both methods, which is why `ledger.receipts` is the address of the list as
// well as of the upload form.
Response receipts(RequestContext& ctx) {
    return ctx.method() == "POST" ? upload_receipt(ctx) : receipt_list(ctx);
}

nlohmann::json detail_receipt(RequestContext& ctx, const Row& row) {
    nlohmann::json out = row_json(row);
    out["status_label"] = status_label(row.text("status"));
    out["total_display"] = filters::money(row["total_cents"].opt_int());
    out["tax_display"] = filters::money(row["tax_cents"].opt_int());
    out["file_url"] = ctx.url_for("ledger.receipt_file", {{"filename", row.text("file_path")}});
    out["is_pdf"] = row.text("file_path").ends_with(".pdf");
    // The key is left out for an unlinked receipt, unlike in the list, where it is present as
    // empty text.
    if (!row["transaction_id"].is_null()) {
        out["transaction_amount_display"] =
            filters::money(row["transaction_amount_cents"].opt_int());
    }
    return out;
}

nlohmann::json detail_items(RequestContext& ctx, Db& db, std::int64_t receipt_id) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& row : db.query(R"sql(
            SELECT i.*, c.name AS category_name FROM receipt_items i
            LEFT JOIN categories c ON c.id = i.category_id
            WHERE i.receipt_id = :id ORDER BY i.id)sql",
                                    {{":id", receipt_id}})) {
        nlohmann::json item = row_json(row);
        // Quantities are held in thousandths, so 1500 is shown as 1.5.
        item["quantity_display"] = milli_text(row.integer("quantity_milli"));
        item["line_total_display"] = filters::money(row["line_total_cents"].opt_int());
        // The effective size may be null, and then neither a number nor a unit is shown.
        const auto size = row["effective_size_value_milli"].opt_int();
        item["size_display"] =
            size ? milli_text(*size) + " " + row.text("effective_size_unit") : "";
        item["category_url"] =
            ctx.url_for("ledger.update_receipt_item_category", {{"item_id", row.integer("id")}});
        item["delete_url"] =
            ctx.url_for("ledger.delete_receipt_item", {{"item_id", row.integer("id")}});
        items.push_back(std::move(item));
    }
    return items;
}

Response receipt_detail(RequestContext& ctx) {
    Db& db = ctx.db();
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    // The left joins let an unlinked receipt through with null transaction columns and a split
    // count of 0. No row therefore means that the receipt itself does not exist.
    const auto row = db.query_one(R"sql(
        SELECT r.*, t.posted_date AS transaction_date, t.merchant AS transaction_merchant,
               t.amount_cents AS transaction_amount_cents, t.source AS transaction_source,
               t.external_id AS transaction_external_id, t.status AS transaction_status,
               t.category_id AS transaction_category_id, c.name AS transaction_category,
               c.active AS transaction_category_active, t.reporting_kind AS transaction_reporting_kind,
               a.name AS transaction_account,
               (SELECT COUNT(*) FROM transaction_splits s WHERE s.transaction_id = t.id) AS split_count
        FROM receipts r LEFT JOIN transactions t ON t.id = r.transaction_id
        LEFT JOIN categories c ON c.id = t.category_id LEFT JOIN accounts a ON a.id = t.account_id
        WHERE r.id = :id)sql",
                                  {{":id", receipt_id}});
    if (!row) throw HttpError(404);
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : db.query(R"sql(SELECT * FROM reconciliation_events WHERE receipt_id = :id
                                        ORDER BY id DESC LIMIT 20)sql",
                                  {{":id", receipt_id}})) {
        events.push_back(row_json(e));
    }
    nlohmann::json candidates = nlohmann::json::array();
    // Works from the row read above instead of loading the receipt again. Each candidate carries
    // the link that matches this receipt to that transaction.
    for (const auto& c : receipt_match_candidates(db, *row)) {
        nlohmann::json candidate = {{"transaction", row_json(c.transaction)},
                                    {"score", c.score},
                                    {"merchant_similarity", c.merchant_similarity},
                                    {"day_difference", c.day_difference}};
        candidate["amount_display"] = filters::money(c.transaction["amount_cents"].opt_int());
        candidate["match_url"] = ctx.url_for(
            "ledger.match_receipt",
            {{"receipt_id", receipt_id}, {"transaction_id", c.transaction.integer("id")}});
        candidates.push_back(std::move(candidate));
    }
    nlohmann::json categories = nlohmann::json::array();
    for (const auto& c : ledger::active_category_rows(db, /*include_transfers=*/false)) {
        categories.push_back(c.text("name"));
    }
    nlohmann::json splits = nlohmann::json::array();
    // Splits hang on the transaction, not on the receipt, so an unlinked receipt gets an empty
    // list.
    if (const auto tx = (*row)["transaction_id"].opt_int()) {
        for (const auto& s : ledger::transaction_split_rows(db, *tx)) {
            splits.push_back({{"receipt_item_id", value_json(s["receipt_item_id"])},
                              {"amount_cents", s.integer("amount_cents")},
                              {"category_name", s.text("category_name")}});
        }
    }
    nlohmann::json items = detail_items(ctx, db, receipt_id);
    // Set by the redirect after an upload in `analyze` mode. It becomes `check_readiness` false
    // below, while an ordinary visit passes true.
    const bool deferred = ctx.arg("provider_status").value_or("") == "deferred";
    nlohmann::json view = {
        {"receipt", detail_receipt(ctx, *row)},
        {"items", items},
        {"has_items", !items.empty()},
        {"events", events},
        {"has_events", !events.empty()},
        {"candidates", candidates},
        {"receipt_categories", categories},
        {"payment_splits", splits},
        {"receipt_analysis",
         receipt_reader_settings(db, ctx.config(), &ctx.app().service<shell::AIWorkSlot>(),
                                 /*check_readiness=*/!deferred)},
        {"active_contribution_count", active_contribution_count(db, receipt_id)},
        {"add_items_url", ctx.url_for("ledger.add_items", {{"receipt_id", receipt_id}})},
        {"import_items_url", ctx.url_for("ledger.import_items", {{"receipt_id", receipt_id}})},
        {"list_url", ctx.url_for("ledger.receipts")},
        {"delete_url", ctx.url_for("ledger.delete_receipt", {{"receipt_id", receipt_id}})},
    };
    // These merges come before the review because it reads `extraction`, a key that the object
    // above does not set. `update` replaces keys that are already there, so a name used twice
    // keeps the value merged last.
    view.update(receipt_drafts(db, receipt_id));
    view.update(receipt_split_tools(db, receipt_id));
    // Built as a separate value and merged afterwards, since the call reads `view` while it puts
    // its result together.
    const nlohmann::json review =
        receipt_review_view(ctx, receipt_id, view["receipt"], view["extraction"], view);
    view.update(review);
    return ctx.render("receipt_detail.html", view);
}

}  // namespace

// The endpoint names given here have to agree with the `ledger.` names passed to `url_for` in the
// handlers, such as `ledger.receipt_detail`; renaming one side alone breaks the links.
void register_receipts_page(web::Blueprint& ledger) {
    ledger.get("/receipt-files/<path:filename>", "receipt_file", receipt_file);
    ledger.route({"GET", "POST"}, "/receipts", "receipts", receipts, {.nav = {"Receipts", 50}});
    ledger.get("/receipts/<int:receipt_id>", "receipt_detail", receipt_detail);
}

}  // namespace quorvanta::receipts
