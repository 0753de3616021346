/*
 * Serves the statement-import page, its POST actions and two ZIP downloads. A preview POST stages
 * the uploads and redirects to an address carrying the new token; the GET there loads the batch
 * and computes its preview afresh. Refresh stores a new digest for the same batch, and approve
 * saves the selected rows and returns to the plain page. The staged row in the database is the
 * only state between requests, reached through the token. The preview is marked stale when its
 * digest differs from the stored one, the same comparison that makes approval refuse.
 */
#include "ledger/statements/statement_imports_page.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/imports/imports_page.hpp"
#include "ledger/statements/discover_helper.hpp"
#include "ledger/statements/history_store.hpp"
#include "ledger/statements/statement_history.hpp"
#include "ledger/statements/statement_preview.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;
using web::RequestContext;
using web::Response;

constexpr int LISTED_IMPORTS = 30;
constexpr const char* EXPIRED_OR_IMPORTED =
    "This preview expired or was already imported. Upload the files again.";

// The uploads of the form in order; a file input left empty sends a part without a name.
std::vector<StatementUpload> uploaded_statements(RequestContext& ctx) {
    // Collects pointers first, so the number of files is checked before any content is read. The
    // pointers refer into the request's own file map.
    std::vector<const web::UploadedFile*> parts;
    const auto [first, last] = ctx.files().equal_range("files");
    for (auto it = first; it != last; ++it) {
        const web::UploadedFile& file = it->second;
        // Skipped only if name, content and saved file are all missing. A named but empty file
        // stays and is refused later by parse_statement_file.
        if (file.filename.empty() && file.content.empty() && !file.saved_to) continue;
        parts.push_back(&file);
    }
    if (parts.size() > MAX_FILES) throw ValidationError("Import up to 24 files at a time.");
    std::vector<StatementUpload> files;
    std::size_t total = 0;
    for (const web::UploadedFile* file : parts) {
        std::string read;
        // A separate string holds the bytes, so they can be moved into the result although `read`
        // ends with this pass of the loop.
        std::string content(uploaded_file_bytes(*file, read));
        total += content.size();
        // Checked after each file, so reading stops at the one that crosses the limit: with 6 MB
        // and 5 MB, at the second.
        if (total > MAX_BYTES)
            throw ValidationError("Statement files must total no more than 10 MB.");
        std::string name = safe_upload_filename(file->filename);
        // The fallback has no suffix, so parse_statement_file will refuse the file, with
        // "statement" as the name in front of the sentence.
        if (name.empty()) name = "statement";
        files.emplace_back(std::move(name), std::move(content));
    }
    return files;
}

// A missing field and one that is not a whole number get the same refusal, worded by the caller.
std::int64_t whole_form_number(const std::optional<std::string>& value, const char* refusal) {
    const auto number = value ? parse_whole_number(*value) : std::nullopt;
    if (!number) throw ValidationError(refusal);
    return *number;
}

std::string preview_address(RequestContext& ctx, const std::string& token) {
    return ctx.url_for("statement_imports.history", {{"preview", token}, {"_anchor", "preview"}});
}

// One POST's work inside its immediate transaction; returns where to go once committed.
std::string handle_post(RequestContext& ctx, const std::string& token) {
    Db& db = ctx.db();
    // Takes the write lock before anything is read, so no other writer can change the ledger
    // between the digest check in approve_history and its saves.
    db.begin_immediate();
    // Runs in the same transaction as the action, so a refusal undoes the deletion as well.
    // Expired batches stay hidden even then, because staged_history applies the cutoff itself.
    remove_expired_staged_histories(db);
    const std::string action = ctx.form_value("action").value_or("");
    if (action == "preview") {
        const std::vector<StatementUpload> files = uploaded_statements(ctx);
        const std::int64_t account_id =
            whole_form_number(ctx.form_value("account_id"), "Choose an active account.");
        const std::string staged = stage_history(db, account_id, files);
        db.commit();
        return preview_address(ctx, staged);
    }
    if (action == "refresh") {
        const auto batch = staged_history(db, token);
        if (!batch) throw ValidationError("This preview expired. Upload the files again.");
        // Accepts the ledger's present state as the new basis for approval. The creation time is
        // untouched, so refreshing does not extend the batch's day.
        replace_preview_digest(
            db, batch->id,
            preview_digest(preview_history(db, batch->account_id, batch->statements)));
        db.commit();
        return preview_address(ctx, token);
    }
    if (action == "approve") {
        std::vector<std::int64_t> selected;
        for (const std::string& value : ctx.form_values("selected")) {
            selected.push_back(
                whole_form_number(value, "Choose at least one statement to import."));
        }
        // Anything but exactly "yes", including an absent checkbox, counts as not confirmed, and
        // the statements are then saved as drafts.
        const bool coverage = ctx.form_value("coverage").value_or("") == "yes";
        const HistoryImportCounts counts = approve_history(db, token, selected, coverage);
        db.commit();
        // Set after the commit, so success is not announced for work that failed to commit.
        ctx.flash("success", "Imported " + std::to_string(counts.reconciled) +
                                 " reconciled statements, " + std::to_string(counts.draft) +
                                 " drafts, and " + std::to_string(counts.balances) +
                                 " dated balances.");
        // Leaves the token out, since an imported batch can no longer be previewed.
        return ctx.url_for("statement_imports.history");
    }
    throw ValidationError("Choose a valid statement import action.");
}

constexpr const char* ACTION_LABELS[][2] = {{"reconciled", "Reconciled"},
                                            {"draft", "Draft"},
                                            {"already_saved", "Already saved"},
                                            {"conflict", "Conflict"}};

std::string action_label(const std::string& action) {
    for (const auto& [key, label] : ACTION_LABELS) {
        if (action == key) return label;
    }
    // An action without a label is shown under its own name.
    return action;
}

// The preview record with the amounts written out for the page.
json preview_view(const json& preview) {
    // Works on a copy: the added fields are for display and must not enter the record whose digest
    // is compared.
    json view = preview;
    for (json& row : view["rows"]) {
        const std::string action = row["action"];
        // The same two actions approve_history accepts. This only steers the page; the check that
        // counts is made there on a fresh preview.
        row["selectable"] = action == "draft" || action == "reconciled";
        row["action_label"] = action_label(action);
        row["opening"] = filters::money(row["opening_balance_cents"].get<std::int64_t>());
        row["closing"] = filters::money(row["closing_balance_cents"].get<std::int64_t>());
        row["activity"] = filters::money(row["activity_cents"].get<std::int64_t>());
        row["expected"] = filters::money(row["expected_balance_cents"].get<std::int64_t>());
        row["difference"] = filters::money(row["difference_cents"].get<std::int64_t>());
        row["has_warnings"] = !row["warnings"].empty();
    }
    view["has_gaps"] = !view["gaps"].empty();
    return view;
}

json accounts_view(Db& db, std::optional<std::int64_t> chosen) {
    json accounts = json::array();
    for (const Row& account : all_accounts(db)) {
        if (account.integer("active") != 1) continue;
        accounts.push_back({{"id", account.integer("id")},
                            {"name", account.text("name")},
                            {"institution", account.text("institution")},
                            {"selected", chosen && *chosen == account.integer("id")}});
    }
    return accounts;
}

json imports_view(Db& db) {
    json imports = json::array();
    for (const ImportedHistory& batch : imported_histories(db, LISTED_IMPORTS)) {
        const auto account = account_record(db, batch.account_id);
        // An account that can't be found leaves the name blank, and the import stays in the list
        // with its evidence.
        imports.push_back({{"id", batch.id},
                           {"imported_at", batch.imported_at},
                           {"filenames", batch.filenames},
                           {"account_name", account ? account->text("name") : ""}});
    }
    return imports;
}

// Builds the page for a GET and for a refused POST alike. An error passed in takes precedence over
// one found while loading the preview.
Response show_page(RequestContext& ctx, const std::string& token, std::string error, int status) {
    Db& db = ctx.db();
    json preview = nullptr;
    bool stale = false;
    std::optional<std::int64_t> chosen;
    if (!token.empty()) {
        // The batch's account is preselected in the form, even if computing the preview fails
        // below.
        if (const auto batch = staged_history(db, token)) {
            chosen = batch->account_id;
            try {
                const json record = preview_history(db, batch->account_id, batch->statements);
                // The digest is taken from the raw record, before preview_view adds its fields;
                // with them it would not match the stored one.
                stale = preview_digest(record) != batch->preview_digest;
                preview = preview_view(record);
            } catch (const ValidationError& e) {
                // A preview that can't be computed leaves `preview` null and shows the sentence,
                // so the rest of the page still works.
                if (error.empty()) error = e.what();
            }
        } else if (error.empty()) {
            error = EXPIRED_OR_IMPORTED;
        }
    }
    const json imports = imports_view(db);
    json view = {{"accounts", accounts_view(db, chosen)},
                 {"preview", preview},
                 {"token", token},
                 {"error", error},
                 {"stale", stale},
                 {"imports", imports},
                 {"has_imports", !imports.empty()}};
    return ctx.render("statement_imports.html", view, status);
}

/*
** Every POST is one immediate transaction: a refusal rolls it back and shows the page with the
** sentence (400); any other failure goes on to the error page, and the end of the request rolls
** back what it left.
*/
Response history(RequestContext& ctx) {
    // A GET takes its token from the `preview` argument of the address, a POST from the form.
    // Without a token the page shows no preview.
    if (ctx.method() != "POST") return show_page(ctx, ctx.arg("preview").value_or(""), "", 200);
    const std::string token = ctx.form_value("token").value_or("");
    try {
        return ctx.redirect(handle_post(ctx, token));
    } catch (const ValidationError& e) {
        // Must come before show_page, which reads through the same connection and would otherwise
        // show the refused action's unfinished writes.
        ctx.db().rollback();
        return show_page(ctx, token, e.what(), 400);
    }
}

Response evidence(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("import_id");
    auto zip = imported_history_evidence(ctx.db(), id);
    // A batch that is still staged gives 404 just like an unknown id, since evidence is handed out
    // only after import.
    if (!zip) throw HttpError(404);
    Response response;
    response.body = std::move(*zip);
    response.set_header("Content-Type", "application/zip");
    response.set_header("Content-Disposition", "attachment; filename=\"statement-history-" +
                                                   std::to_string(id) + "-evidence.zip\"");
    // Keeps browsers and proxies from storing a copy of the bank statements.
    response.set_header("Cache-Control", "no-store");
    return response;
}

// A missing folder is answered plainly rather than as an unexpected failure.
Response discover_helper(RequestContext& ctx) {
    auto zip = discover_helper_zip(ctx.app().service<DiscoverHelperFolder>().folder);
    if (!zip) throw HttpError(404, "The Discover helper is not part of this installation.");
    Response response;
    response.body = std::move(*zip);
    response.set_header("Content-Type", "application/zip");
    response.set_header("Content-Disposition",
                        "attachment; filename=\"quorvanta-discover-helper.zip\"");
    return response;
}

}  // namespace

void register_statement_imports_page(web::Blueprint& statement_imports) {
    // One handler serves both methods, so a refused POST can show the page again at the same
    // address. The evidence route takes whole numbers only, which evidence() reads back as
    // `import_id`.
    statement_imports.route({"GET", "POST"}, "/statement-imports", "history", history);
    statement_imports.get("/statement-imports/<int:import_id>/evidence", "evidence", evidence);
    statement_imports.get("/statement-imports/discover-helper.zip", "discover_helper",
                          discover_helper);
}

}  // namespace quorvanta::ledger
