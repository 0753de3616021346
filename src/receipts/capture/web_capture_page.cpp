/*
 * Serves the requests that start, show, poll and cancel a website receipt capture. The handlers
 * find a capture by the token in the address, leave the state changes to the capture functions and
 * decide themselves when to commit or roll back. The poll request drives the work: it looks for
 * the download and, once that is ready, imports it within the same request. Expected failures
 * become a sentence, sent as JSON or flashed before a redirect.
 */
#include "receipts/capture/web_capture_page.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "receipts/capture/web_receipts.hpp"
#include "web/app.hpp"

namespace quorvanta::receipts {

namespace {

namespace fs = std::filesystem;
using web::RequestContext;
using web::Response;

// Refusal for the route that arms a capture; the other three routes share the next one.
constexpr std::string_view ARM_LOCAL_ONLY =
    "Website receipt capture can use Downloads only on the owner's local computer.";
constexpr std::string_view LOCAL_ONLY =
    "Website receipt capture is available only on the owner's local computer.";
constexpr std::string_view ANALYZE_ENDPOINT = "ledger.analyze_web_receipt";

/// The quality the Accept header gives a media type: that of its most specific matching range.
double accept_quality(std::string_view accept, std::string_view type) {
    const std::string major(type.substr(0, type.find('/')));
    double quality = 0.0;
    // Minus one means that nothing has matched yet; if that remains so, the quality returned is 0.
    int specificity = -1;
    for (const std::string& item : text::split(accept, ',')) {
        const auto pieces = text::split(item, ';');
        if (pieces.empty()) continue;
        const std::string range = text::ascii_lower(text::trim(pieces.front()));
        int level = -1;
        if (range == type) {
            level = 2;
        } else if (range == major + "/*") {
            level = 1;
        } else if (range == "*/*") {
            level = 0;
        }
        // Skips ranges that do not match, since their level is also minus one, and lets the first
        // of two equally specific ranges win.
        if (level <= specificity) continue;
        // A range without a q parameter counts with full quality.
        double q = 1.0;
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            const std::string parameter = text::trim(pieces[i]);
            if (parameter.starts_with("q=")) {
                try {
                    q = std::stod(parameter.substr(2));
                } catch (const std::exception&) {
                    // An unreadable number counts as zero, so a malformed range is not preferred.
                    q = 0.0;
                }
            }
        }
        specificity = level;
        quality = q;
    }
    return quality;
}

std::string receipts_section(RequestContext& ctx) {
    return ctx.url_for("ledger.receipts") + "#website-receipts";
}

/// The review-first analysis action of a newly captured receipt.
std::string analyze_url(RequestContext& ctx, std::int64_t receipt_id) {
    return ctx.url_for(std::string(ANALYZE_ENDPOINT), {{"receipt_id", receipt_id}});
}

nlohmann::json page_capture(RequestContext& ctx, const Row& row) {
    nlohmann::json capture = row_json(row);
    // The baseline is comparison data for polling and is left out of what the page receives.
    capture.erase("baseline_json");
    const std::string token = row.text("token");
    capture["page_url"] = ctx.url_for("ledger.web_receipt_capture", {{"token", token}});
    capture["poll_url"] = ctx.url_for("ledger.poll_web_receipt", {{"token", token}});
    capture["cancel_url"] = ctx.url_for("ledger.cancel_web_receipt", {{"token", token}});
    const std::string status = row.text("status");
    // The key is added only when a receipt is linked, so the template has to allow for its
    // absence.
    if (const auto receipt_id = row["receipt_id"].opt_int()) {
        capture["receipt_url"] =
            ctx.url_for("ledger.receipt_detail", {{"receipt_id", *receipt_id}});
    }
    // These are the same three unfinished statuses that the capture queries treat as an active
    // watch.
    capture["active"] = status == "armed" || status == "waiting" || status == "importing";
    return capture;
}

Response start_web_receipt_capture(RequestContext& ctx) {
    const bool json = prefers_json(ctx.request());
    std::string message;
    try {
        // Missing form fields become empty text, and an empty retailer is then refused with a
        // ValidationError.
        const ArmedCapture armed = arm_web_receipt_capture(
            ctx.db(), ctx.form_value("retailer").value_or(""),
            ctx.form_value("custom_url").value_or(""),
            ctx.config().path("BANK_SYNC_NATIVE_DOWNLOAD_DIR"), clock::now());
        ctx.db().commit();
        const std::string page =
            ctx.url_for("ledger.web_receipt_capture", {{"token", armed.capture.text("token")}});
        // The JSON answer carries the retailer address with its path and query, which the capture
        // row does not keep; the redirect leads to the capture page alone.
        if (json) return ctx.json({{"capture_url", page}, {"source_url", armed.navigation_url}});
        return ctx.redirect(page);
    } catch (const ValidationError& e) {
        message = e.what();
    } catch (const fs::filesystem_error& e) {
        // filesystem_error derives from system_error, so its handler has to stand before the
        // general one.
        message = e.what();
    } catch (const std::system_error& e) {
        message = e.what();
    }
    // Also undoes the expiry of stale captures that arming may have done before it failed.
    ctx.db().rollback();
    if (json) return ctx.json({{"error", message}}, 400);
    ctx.flash("error", message);
    return ctx.redirect(receipts_section(ctx));
}

Response web_receipt_capture(RequestContext& ctx) {
    const auto row = get_web_receipt_capture(ctx.db(), ctx.view_arg("token"));
    if (!row) throw HttpError(404);
    return ctx.render("web_receipt_capture.html", {{"capture", page_capture(ctx, *row)},
                                                   {"receipts_url", receipts_section(ctx)}});
}

/*
** Polls the capture and, once its file is ready, secures it at once; commits. A failure rolls
** back, ends a capture that is still unfinished as an error with the failure's sentence and
** answers 400.
*/
Response poll_web_receipt(RequestContext& ctx) {
    Db& db = ctx.db();
    const std::string token = ctx.view_arg("token");
    std::string message;
    try {
        // Polling writes to the capture row, so its result needs the commit below even when no
        // file is ready.
        nlohmann::json state = poll_web_receipt_capture(db, token, clock::now());
        if (state.value("ready", false)) {
            const CaptureImport imported =
                import_web_receipt_capture(db, token, ctx.config().path("RECEIPT_DIR"));
            // Read again because the import has just written its closing message into the row.
            const auto row = get_web_receipt_capture(db, token);
            state = {{"status", imported.status},
                     {"receipt_id", imported.receipt_id},
                     {"ready", false},
                     {"newly_captured", imported.newly_captured},
                     {"message", row ? row->text("error_message") : ""}};
        }
        db.commit();
        const std::string status = state.value("status", "");
        // Captured and duplicate both link to a receipt. The analysis link is filled only by the
        // poll that did the import: a duplicate, or a later poll of the same capture, reports
        // newly_captured as false and gets an empty text.
        if ((status == "captured" || status == "duplicate") && state["receipt_id"].is_number()) {
            const std::int64_t receipt_id = state["receipt_id"].get<std::int64_t>();
            state["receipt_url"] =
                ctx.url_for("ledger.receipt_detail", {{"receipt_id", receipt_id}});
            state["analyze_url"] =
                state.value("newly_captured", false) ? analyze_url(ctx, receipt_id) : "";
        }
        return ctx.json(state);
    } catch (const ValidationError& e) {
        message = e.what();
    } catch (const fs::filesystem_error& e) {
        message = e.what();
    } catch (const std::system_error& e) {
        message = e.what();
    } catch (const DbError& e) {
        message = e.what();
    }
    // Takes back a claim made by the import, so the row reads as before this request when its
    // status is checked next.
    db.rollback();
    // An unknown token finds no row, so nothing is marked and the same 400 answer is sent.
    if (const auto row = get_web_receipt_capture(db, token)) {
        const std::string status = row->text("status");
        // An earlier error is not listed, but failing it again changes nothing, because that
        // update accepts only armed, waiting or importing.
        if (status != "expired" && status != "captured" && status != "cancelled" &&
            status != "duplicate") {
            fail_web_receipt_capture(db, token, message);
            db.commit();
        }
    }
    return ctx.json({{"status", "error"}, {"message", message}}, 400);
}

Response cancel_web_receipt(RequestContext& ctx) {
    // False covers an unknown token, a finished capture and one being imported, since only armed
    // and waiting captures can be cancelled.
    const bool changed = cancel_web_receipt_capture(ctx.db(), ctx.view_arg("token"));
    ctx.db().commit();
    if (changed) {
        ctx.flash("success", "Website receipt capture cancelled. No downloaded file was imported.");
    } else {
        ctx.flash("warning",
                  "That capture had already finished or stopped; its receipt state was not "
                  "changed.");
    }
    return ctx.redirect(receipts_section(ctx));
}

// Builds the same policy for each route, with only the refusal text differing.
web::RoutePolicy local_only(std::string_view refusal) {
    return {.local_only = true, .local_only_refusal = std::string(refusal)};
}

}  // namespace

bool prefers_json(const web::Request& request) {
    const std::string accept = request.header("Accept");
    // A blank header is settled here as a page.
    if (text::trim(accept).empty()) return false;
    return accept_quality(accept, "application/json") > accept_quality(accept, "text/html");
}

// The token part of the path is what the handlers read through view_arg. Polling is a POST because
// it changes the capture row and may create a receipt.
void register_web_capture_page(web::Blueprint& ledger) {
    ledger.post("/receipts/web-capture", "start_web_receipt_capture", start_web_receipt_capture,
                local_only(ARM_LOCAL_ONLY));
    ledger.get("/receipts/web-capture/<token>", "web_receipt_capture", web_receipt_capture,
               local_only(LOCAL_ONLY));
    ledger.post("/receipts/web-capture/<token>/poll", "poll_web_receipt", poll_web_receipt,
                local_only(LOCAL_ONLY));
    ledger.post("/receipts/web-capture/<token>/cancel", "cancel_web_receipt", cancel_web_receipt,
                local_only(LOCAL_ONLY));
}

}  // namespace quorvanta::receipts
