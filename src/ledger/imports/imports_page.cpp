/*
 * Turns requests for the imports page into parse, stage, import, undo and review calls and renders
 * what comes of them. imports() fills one PageState from the request, handle_post() carries it
 * through staging or the journaled import, and show_page() builds the view from whatever state is
 * left. A preview stores the uploaded bytes and yields a token; an approval loads those bytes by
 * the token and parses them again, so parsed rows are not carried between requests. Undo and
 * review decisions have POST routes of their own and report through commit_or_flash().
 */
#include "ledger/imports/imports_page.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/importers/importers.hpp"
#include "ledger/imports/import_batches.hpp"
#include "ledger/imports/import_engine.hpp"
#include "ledger/imports/import_review.hpp"
#include "ledger/imports/import_support.hpp"
#include "ledger/imports/import_undo.hpp"
#include "ledger/imports/review_queue.hpp"
#include "ledger/imports/staged_imports.hpp"
#include "ledger/transfers/transfers.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;
using web::RequestContext;
using web::Response;

// The refusal text in handle_post() spells this number out, so the two have to change together.
constexpr std::size_t MAX_ACCOUNT_LABEL = 120;
constexpr int RECENT_BATCHES = 10;

// The state of one request, shared by imports(), handle_post() and show_page(). parsed stays set
// when the import throws after the parse, so the refused file can still be shown as a preview,
// while import_result is filled only after a commit.
struct PageState {
    std::string institution;
    std::string account;
    std::string return_to;
    std::optional<ParseResult> parsed;
    std::optional<ImportResult> import_result;
    std::string staged_token;
};

// Rows and warnings are drawn this many at a time, so the page never holds them all at once.
constexpr std::size_t DRAWN_AT_ONCE = 1000;

// Carries the totals only; the rows and the warning texts go out through preview_rows() and
// preview_warnings().
json parsed_view(const ParseResult& parsed) {
    return {{"count", parsed.transactions.size()},
            {"has_warnings", !parsed.warnings.empty()},
            {"skipped", parsed.skipped}};
}

// Writes the parsed rows of the preview table as the page is sent.
web::BodyStream preview_rows(const web::Renderer& renderer,
                             std::shared_ptr<const ParseResult> parsed) {
    // The lambda may run after show_page() has returned, so it holds the parsed file by shared
    // pointer. The renderer is held by reference and has to outlive the sending.
    return [&renderer, parsed](const web::BodyWriter& write) {
        const ParsedRows& rows = parsed->transactions;
        // The last chunk is clipped to the row count: 2500 rows are drawn as 0 to 999, 1000 to
        // 1999 and 2000 to 2499. With no rows the partial is not rendered at all.
        for (std::size_t from = 0; from < rows.size(); from += DRAWN_AT_ONCE) {
            json drawn = json::array();
            for (std::size_t i = from; i < std::min(rows.size(), from + DRAWN_AT_ONCE); ++i) {
                const IncomingTransaction t = rows[i];
                drawn.push_back({{"posted_date", t.posted_date},
                                 {"merchant", t.merchant},
                                 {"amount", filters::money(t.amount_cents)},
                                 {"negative", t.amount_cents < 0},
                                 {"account", t.account.value_or("")},
                                 {"category", t.category.value_or("Uncategorized")}});
            }
            renderer.render_to("partials/import_preview_rows.html", {{"rows", drawn}}, write);
        }
    };
}

// Shares one ParseResult with preview_rows(). Each stream owns a reference to it, so neither
// depends on the other having run first or still being alive.
web::BodyStream preview_warnings(const web::Renderer& renderer,
                                 std::shared_ptr<const ParseResult> parsed) {
    return [&renderer, parsed](const web::BodyWriter& write) {
        const auto& warnings = parsed->warnings;
        for (std::size_t from = 0; from < warnings.size(); from += DRAWN_AT_ONCE) {
            json drawn = json::array();
            for (std::size_t i = from; i < std::min(warnings.size(), from + DRAWN_AT_ONCE); ++i) {
                drawn.push_back(warnings[i]);
            }
            renderer.render_to("partials/import_preview_warnings.html", {{"warnings", drawn}},
                               write);
        }
    };
}

json batches_view(Db& db) {
    json batches = json::array();
    for (const auto& b : recent_import_batches(db, RECENT_BATCHES)) {
        json item = {{"id", b.integer("id")},
                     {"filename", b.text("filename")},
                     {"imported_count", b.integer("imported_count")},
                     {"duplicate_count", b.integer("duplicate_count")},
                     {"matched_count", b.integer("matched_count")},
                     {"review_count", b.integer("review_count")},
                     {"created_at", b.text("created_at")},
                     {"undo", nullptr}};
        // The try block covers a single batch: an ImportUndoError leaves this item's undo null and
        // the loop goes on to the next batch.
        try {
            json undo = inspect_import_undo(db, b.integer("id"));
            // The three flags test the same status, so at most one is true, and any other status
            // leaves them all false.
            undo["is_ready"] = undo["status"] == "ready";
            undo["is_blocked"] = undo["status"] == "blocked";
            undo["is_undone"] = undo["status"] == "undone";
            item["undo"] = std::move(undo);
        } catch (const ImportUndoError&) {
            // No usable journal: the batch is listed without an undo.
        }
        batches.push_back(std::move(item));
    }
    return batches;
}

json review_queue_view(Db& db) {
    json queue = json::array();
    for (const auto& r : pending_import_reviews(db)) {
        // Without a candidate the joined columns are NULL, so the candidate amount is tested
        // before it is read as an integer and becomes an empty string. The fingerprint belongs to
        // the candidate as listed here; resolve_review() reads a form field of the same name and
        // passes it on with the decision.
        queue.push_back(
            {{"id", r.integer("id")},
             {"posted_date", r.text("posted_date")},
             {"merchant", r.text("merchant")},
             {"amount", filters::money(r.integer("amount_cents"))},
             {"account_name", r.text("account_name")},
             {"review_reason", r.text("review_reason")},
             {"is_discover_credit", r.text("review_reason") == "discover_credit" ||
                                        r.text("review_reason") == "discover_credit_legacy"},
             {"score", r.integer("score")},
             {"has_candidate", !r["candidate_transaction_id"].is_null()},
             {"candidate_date", r.text("candidate_date")},
             {"candidate_merchant", r.text("candidate_merchant")},
             {"candidate_amount", r["candidate_amount_cents"].is_null()
                                      ? ""
                                      : filters::money(r.integer("candidate_amount_cents"))},
             {"candidate_source", r.text("candidate_source")},
             {"candidate_account", r.text("candidate_account")},
             {"candidate_fingerprint", import_review_candidate_fingerprint(db, r)}});
    }
    return queue;
}

// Takes the page by mutable reference because a parsed file is moved out of it into the streams.
Response show_page(RequestContext& ctx, PageState& page) {
    Db& db = ctx.db();
    json institutions = json::array();
    for (const auto& i : INSTITUTIONS) {
        institutions.push_back({{"key", i.key},
                                {"name", i.name},
                                {"formats", i.formats},
                                {"note", i.note},
                                {"selected", i.key == page.institution}});
    }
    const json accounts = active_account_names(db);
    // parsed_view() has to read its counts here, before the result is moved away further down.
    json view = {{"parsed", page.parsed ? parsed_view(*page.parsed) : json(nullptr)},
                 {"import_result", nullptr},
                 {"batches", batches_view(db)},
                 {"review_queue", review_queue_view(db)},
                 {"institutions", institutions},
                 {"selected_institution", page.institution},
                 {"account_label", page.account},
                 {"import_accounts", accounts},
                 {"staged_token", page.staged_token},
                 {"import_return_to", page.return_to}};
    if (page.import_result) {
        view["import_result"] = {{"imported", page.import_result->imported},
                                 {"duplicates", page.import_result->duplicates},
                                 {"matched", page.import_result->matched},
                                 {"review", page.import_result->review}};
    }
    view["has_batches"] = !view["batches"].empty();
    view["has_review_queue"] = !view["review_queue"].empty();
    // With no parsed file there is nothing to stream, and the page is rendered in the ordinary
    // way.
    if (!page.parsed) return ctx.render("imports.html", view);
    // A file's rows and warnings go out as the page is sent, however many there are.
    auto parsed = std::make_shared<const ParseResult>(std::move(*page.parsed));
    // Moving the value out leaves the optional engaged; the reset makes page.parsed test false
    // again, so it cannot pass for a file with no rows.
    page.parsed.reset();
    const web::Renderer& renderer = ctx.app().renderer();
    return ctx.render_streamed("imports.html", std::move(view),
                               {{"preview_warnings", preview_warnings(renderer, parsed)},
                                {"preview_rows", preview_rows(renderer, parsed)}});
}

// Runs the capture, the import, the pairing and the journal in one immediate transaction.
void import_with_journal(RequestContext& ctx, PageState& page, const ParseResult& parsed,
                         const std::string& filename, const std::string& staged_token) {
    Db& db = ctx.db();
    // Declared before the transaction opens, so it lives through the commit and is destroyed when
    // the function returns or throws.
    const import_detail::NoMapping unmapped(db);
    db.begin_immediate();
    // Has to be taken before import_transactions() writes anything: captured later, the state
    // would already contain the import's own changes and the journal would miss them.
    const auto before = capture_import_state(db);
    const ImportResult result = import_transactions(db, parsed.transactions, filename, false);
    // Pairing runs between the capture and the journal, so the changes it makes fall inside the
    // span the journal covers.
    const TransferResolution pairing = auto_reconcile_transfers(db);
    // The journal is stored under the batch id, so an import without one is abandoned here, before
    // the commit.
    if (!result.batch_id) throw ValidationError("The import did not create an audit batch.");
    save_import_journal(db, *result.batch_id, *before);
    // The token is empty for a direct import. For an approval the staged file is deleted in the
    // same transaction, so a failed import leaves it in place to be approved again.
    if (!staged_token.empty()) discard_staged_import(db, staged_token);
    db.commit();
    // Set after the commit, so the page does not show counts for an import that was not saved.
    page.import_result = result;
    ctx.flash("success", "Imported " + std::to_string(result.imported) + " transactions; merged " +
                             std::to_string(result.matched) + " overlaps; queued " +
                             std::to_string(result.review) + " for review; ignored " +
                             std::to_string(result.duplicates) +
                             " duplicates; automatically resolved " +
                             std::to_string(pairing.resolved) + " transfer side(s).");
}

// One POST of the page; returns a redirect when the import goes back to a return address.
std::optional<Response> handle_post(RequestContext& ctx, PageState& page) {
    Db& db = ctx.db();
    // A form without an action counts as a preview. An unknown action is refused only at the end,
    // after the file has been read and parsed but before anything is staged or imported.
    const std::string action = ctx.form_value("action").value_or("preview");
    std::string filename;
    std::string owned;  // the bytes, when they are not the request's own
    std::string_view content;
    std::string token;
    if (action == "approve") {
        // A missing token becomes an empty string, which staged_import() refuses for its length.
        token = ctx.form_value("staged_token").value_or("");
        StagedImport staged = staged_import(db, token);
        // content is only a view, so the bytes are moved into owned first; owned is declared
        // outside this branch to keep the view valid through the parse.
        owned = std::move(staged.content);
        content = owned;
        // The stored institution and account replace whatever the approval form posted, so the
        // file is parsed with the choices made at the preview.
        page.institution = std::move(staged.institution);
        page.account = std::move(staged.account_label);
        filename = std::move(staged.filename);
    } else {
        const auto& files = ctx.files();
        const auto file = files.find("file");
        // A form sent with no file chosen can still carry the field with an empty filename, so
        // both cases get the same answer.
        if (file == files.end() || file->second.filename.empty()) {
            throw ValidationError("Choose a CSV, QFX, OFX, or XLSX file.");
        }
        filename = safe_upload_filename(file->second.filename);
        // A name made only of dots, underscores or non-ASCII letters comes out empty; "..." is one
        // example.
        if (filename.empty()) throw ValidationError("The uploaded filename is invalid.");
        if (text::length(page.account) > MAX_ACCOUNT_LABEL) {
            throw ValidationError("Account name must be 120 characters or fewer.");
        }
        content = uploaded_file_bytes(file->second, owned);
    }
    // The lookup is needed only when an institution was given without an account; with neither,
    // the parse goes ahead with both empty. It runs before staging, so the staged copy already
    // carries the account name that was found.
    if (!page.institution.empty() && page.account.empty()) {
        page.account = preferred_import_account_name(db, page.institution);
        if (page.account.empty()) {
            throw ValidationError(
                "Quorvanta could not identify one unique account for that institution. Choose "
                "the destination account before previewing.");
        }
    }
    page.parsed = parse_file(filename, content, page.institution, page.account);
    // Both actions share this path; the empty token of a direct import tells import_with_journal()
    // that there is no staged file to discard.
    if (action == "import" || action == "approve") {
        import_with_journal(ctx, page, *page.parsed, filename, token);
        if (!page.return_to.empty()) return ctx.redirect(page.return_to);
        return std::nullopt;
    }
    if (action == "preview") {
        // Staging comes after parse_file(), so a file whose parse throws leaves no staged row
        // behind.
        const std::string new_token =
            stage_import(db, filename, content, page.institution, page.account);
        // stage_import() leaves the commit to its caller, and the page gets the token only once
        // the row is committed.
        db.commit();
        page.staged_token = new_token;
        return std::nullopt;
    }
    throw ValidationError("Unknown import action.");
}

/*
** The sweep of expired staged files runs inside the same error handling as a POST's work: a
** profile locked by another writer (the import command, say) is flashed like any database error
** and the page is still shown, with nothing written.
*/
Response imports(RequestContext& ctx) {
    PageState page;
    page.institution = ctx.form_value("institution").value_or("");
    page.account = text::trim(ctx.form_value("account").value_or(""));
    // The query argument wins over the form field, and whichever is chosen passes through
    // safe_return_to() before it is used.
    std::string return_to = ctx.arg("return_to").value_or("");
    if (return_to.empty()) return_to = ctx.form_value("return_to").value_or("");
    page.return_to = safe_return_to(return_to);
    // The page is shown in place after a preview or a refusal; the import flashes its own
    // counts once committed.
    std::optional<Response> redirect;
    const bool done = ctx.try_commit_or_flash(
        [&](Db& db) {
            // The sweep commits by itself, so its transaction is closed before handle_post()
            // begins one for the import. Running first, it also means that a token past its day is
            // already gone when an approval looks it up.
            ledger::remove_expired_staged_imports(db);
            if (ctx.request().method == "POST") redirect = handle_post(ctx, page);
            return std::string();
        },
        web::Flashed::storage);
    // After a failure the page offers no token, so a preview that did not complete cannot be
    // approved from it.
    if (!done) page.staged_token.clear();
    if (done && redirect) return std::move(*redirect);
    return show_page(ctx, page);
}

Response undo_file_import(RequestContext& ctx) {
    const std::string back = ctx.url_for("ledger.imports", {{"_anchor", "recent-imports"}});
    return ctx.commit_or_flash(
        back,
        [&](Db& db) {
            // Surrounding blanks are forgiven but case is not: " UNDO " passes and "undo" is
            // refused. The check comes before the transaction, so a wrong word never takes the
            // write lock.
            if (text::trim(ctx.form_value("confirmation").value_or("")) != "UNDO") {
                throw ValidationError("Type UNDO exactly to confirm this rollback.");
            }
            db.begin_immediate();
            const json result = undo_import_batch(db, ctx.view_arg_int("batch_id"));
            // The success text is returned for the status "undone" alone; any other status gives
            // an empty string.
            if (result.value("status", "") != "undone") return std::string();
            return std::string(
                "Import undone. Its untouched ledger changes and review items were restored "
                "atomically.");
        },
        web::Flashed::storage);
}

Response resolve_review(RequestContext& ctx) {
    const std::string fallback = ctx.url_for("ledger.imports", {});
    const std::string back = safe_return_url(ctx.form_value("return_to"), fallback);
    const std::string action = ctx.view_arg("action");
    return ctx.commit_or_flash(back, [&](Db& db) {
        // A refused decision throws here, so the messages below are reached only after it went
        // through. An action other than merge or separate is put into the last sentence as it
        // stands.
        resolve_import_review(db, ctx.view_arg_int("review_id"), action,
                              ctx.form_value("candidate_fingerprint").value_or(""));
        if (action == "merge") return std::string("Bank row merged into the existing transaction.");
        if (action == "separate") return std::string("Bank row kept as a separate transaction.");
        return "Discover credit imported as a " + action + ".";
    });
}

}  // namespace

// Path separators and blanks become underscores, so directories stay in the name as text, and
// other ASCII punctuation is dropped. "../My file.csv" first becomes ".._My_file.csv", and
// trimming the ends leaves "My_file.csv".
std::string safe_upload_filename(std::string_view name) {
    std::string out;
    for (const char c : name) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and let them slip
        // past the test below. Those bytes are dropped one at a time, so a UTF-8 "é.csv" shrinks
        // to ".csv" and ends as "csv".
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) continue;
        if (c == '/' || c == '\\' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
            c == '\v') {
            out += '_';
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_') {
            out += c;
        }
    }
    // Trimming waits until the whole name is built, because dropped characters can bring a dot or
    // underscore to either end.
    const auto strip = [](char c) { return c == '.' || c == '_'; };
    while (!out.empty() && strip(out.front())) out.erase(out.begin());
    while (!out.empty() && strip(out.back())) out.pop_back();
    return out;
}

void register_imports_page(web::Blueprint& ledger) {
    // GET and POST share one handler, which tells them apart by the request method.
    ledger.route({"GET", "POST"}, "/imports", "imports", imports,
                 {.stream_body = true, .nav = {"Imports", 40}});
    // The placeholder names in these paths are the ones the handlers read with view_arg_int() and
    // view_arg(), so they have to be renamed together.
    ledger.post(
        "/imports/batches/<int:batch_id>/undo", "undo_file_import", undo_file_import,
        {.local_only = true,
         .local_only_refusal = "A file import can be undone only from the owner's local computer.",
         .lease = "undo file import"});
    ledger.post("/imports/review/<int:review_id>/<action>", "resolve_review", resolve_review);
}

}  // namespace quorvanta::ledger
